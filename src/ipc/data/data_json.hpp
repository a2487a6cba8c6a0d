// The JSON form of `Data`: the compact writer and the strict reader.
//
// Writing gives the one text the peers expect: "t" first, "c" left out for a variant without
// payload, no whitespace. Reading accepts what the peers may send: "t" and "c" in either order,
// other members skipped, a tag also written as {"Name":null}, the two-element array form
// ["Name",payload]; a payload that arrives before its tag is buffered and read by the same
// rules (with a few extra forms for the nested enumerations).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/data/data.hpp"
#include "kvt_common/json/error.hpp"

namespace libtovarind::ipc {

// The strict reader's rejection reasons (kinds and the member concerned).
using kvt_common::json::DecodeError;
using kvt_common::json::DecodeErrorKind;
using kvt_common::json::to_string;

// The compact JSON text of one message.
std::string data_to_json(const Data& data);

// The message a frame's text holds, or none when it is not the JSON of a `Data` value. The
// text is checked as UTF-8 first.
std::optional<Data> decode_data(std::string_view text);

struct DecodeResult {
  std::optional<Data> message;
  DecodeError error;  // kind None when `message` holds a value
};

// As `decode_data`, with the reason of a rejection.
DecodeResult decode_data_detailed(std::string_view text);

}  // namespace libtovarind::ipc
