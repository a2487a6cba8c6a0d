// The JSON form of `Data`: the compact writer and the strict reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/data.hpp"

namespace libtovarind::ipc {

// The compact JSON text of one message.
std::string data_to_json(const Data& data);

// The message a frame's text holds, or none when it is not the JSON of a `Data` value. The
// caller has checked that the bytes are UTF-8.
std::optional<Data> decode_data(std::string_view text);

}  // namespace libtovarind::ipc
