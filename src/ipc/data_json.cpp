/*
 * Writes a message as a JSON object holding its variant name under "t"; any text reads as no
 * message.
 */
#include "ipc/data_json.hpp"

#include <ostream>

namespace libtovarind::ipc {

std::string data_to_json(const Data& d) { return "{\"t\":\"" + std::string(variant_name(d)) + "\"}"; }

std::optional<Data> decode_data(std::string_view) { return std::nullopt; }

void PrintTo(const Data& d, std::ostream* os) { *os << data_to_json(d); }

}  // namespace libtovarind::ipc
