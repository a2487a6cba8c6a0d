/*
 * Holds the defaulted copy, move and destruction of DataPortableService in one object file; files
 * that include the header call them there.
 */
#include "ipc/data/data.hpp"

namespace libtovarind::ipc {

DataPortableService::DataPortableService(const DataPortableService&) = default;
DataPortableService::DataPortableService(DataPortableService&&) noexcept = default;
DataPortableService& DataPortableService::operator=(const DataPortableService&) = default;
DataPortableService& DataPortableService::operator=(DataPortableService&&) noexcept = default;
DataPortableService::~DataPortableService() = default;

}  // namespace libtovarind::ipc
