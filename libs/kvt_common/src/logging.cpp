/*
 * Logging setup as a no-op: init_logging ignores its arguments and returns no handle.
 */
#include "kvt_common/logging.hpp"

namespace kvt_common {

LoggerHandle::~LoggerHandle() = default;
void LoggerHandle::flush() {}

std::optional<LoggerHandle> init_logging(bool, std::string_view) { return std::nullopt; }

}  // namespace kvt_common
