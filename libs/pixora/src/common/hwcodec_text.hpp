// Text helpers shared by the writers and the reader of the hardware-codec configuration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pixora/common/hwcodec.hpp"

namespace pixora::common::hwcodec::detail {

const std::array<std::string_view, codec_format_count>& codec_format_table() noexcept;
const std::array<std::string_view, hw_device_type_count>& hw_device_type_table() noexcept;

// Decodes the UTF-8 sequence at `pos`: the code point and its length, or none when the bytes
// there are not a well-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included).
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) noexcept;

// A JSON string with the common writer's escapes: quotation mark, backslash and every control
// character (\b \f \n \r \t by name, the others as \u00xx). Each byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// A quoted text for debug forms: \" \\ \n \r \t \0 by name, other control characters as \u{X}.
void append_debug_string(std::string& out, std::string_view text);

}  // namespace pixora::common::hwcodec::detail
