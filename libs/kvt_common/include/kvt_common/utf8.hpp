// UTF-8 checks and conversions shared by the readers and writers of files, frames and logs.
#pragma once

#include <string>
#include <string_view>

namespace kvt_common::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text) noexcept;

// Decodes the sequence at `i` into `cp` and its length `len`; false for a malformed, overlong or
// surrogate sequence.
bool decode_at(std::string_view text, std::size_t i, char32_t& cp, std::size_t& len) noexcept;

// Appends the UTF-8 form of `c`; a value that is no Unicode scalar value becomes U+FFFD.
void append(std::string& out, char32_t c);

// The value of one hexadecimal digit of a "\u" escape, -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The text between double quotes with `"`, `\` and control characters escaped, the way
// error details and debug forms show paths and names.
std::string debug_quoted(std::string_view text);

}  // namespace kvt_common::utf8
