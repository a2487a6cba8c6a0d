#include "ipc/data_json.hpp"

namespace libtovarind::ipc {

std::string data_to_json(const Data&) { return "{}"; }

std::optional<Data> decode_data(std::string_view) { return std::nullopt; }

}  // namespace libtovarind::ipc
