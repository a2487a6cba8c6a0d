/*
 * Appends JSON values to the caller's buffer. Strings are copied in runs: find_special gives the
 * next byte to escape, and kEscape says how to write it. The two must agree, because a stop at a
 * byte whose entry is 0 would put a NUL after the backslash.
 */
#include "ipc/json_writer.hpp"

#include <array>

#include <fmt/format.h>

#include "ipc/json_scan.hpp"

namespace libtovarind::ipc::json {

namespace {

// 0: copied as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // All control characters get the long form first; the short escapes then overwrite their own
  // entries, so this order matters.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::string(std::string_view s) {
  // Room for the text and its two quotes; escapes may still make the buffer grow.
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = find_special(p, end);
    out_.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    out_.push_back('\\');
    out_.push_back(e);
    if (e == 'u') {
      out_.append("00");
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.push_back('"');
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range have no UTF-8 form. U+20AC takes the three-byte
  // branch and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void Writer::character(char32_t c) {
  std::string utf8;
  append_utf8(utf8, c);
  // Going through string() adds the quotes and escapes a quote, backslash or control character.
  string(utf8);
}

void Writer::integer(std::int64_t v) {
  const fmt::format_int f(v);
  out_.append(f.data(), f.size());
}

void Writer::integer(std::uint64_t v) {
  const fmt::format_int f(v);
  out_.append(f.data(), f.size());
}

void Writer::integer(std::uint8_t v) {
  // Leading zeros are left out but inner ones kept: 7 gives "7" and 205 gives "205".
  if (v >= 100) out_.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out_.push_back(static_cast<char>('0' + v / 10 % 10));
  out_.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace libtovarind::ipc::json
