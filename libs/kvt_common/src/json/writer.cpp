#include "kvt_common/json/writer.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "scan.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::json {

namespace {

// 0: copied as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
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

void Writer::grow(std::size_t n) {
  // The room added is in proportion to what this writer has written, not to the whole buffer:
  // a writer that appends one short text to a long output must not fill the output's length
  // again. The buffer's capacity still grows geometrically, so appending stays linear.
  const std::size_t written = len_ - start_;
  const std::size_t size = len_ + std::max({n, written, std::size_t{128}});
  if (size > out_.capacity()) out_.reserve(std::max(size, 2 * out_.capacity()));
  out_.resize(size);
}

void Writer::string(std::string_view s) {
  // A text that is not UTF-8 (a path or a name taken from the environment, say) would make
  // the whole frame unreadable to the peer, which checks every frame: such bytes are written
  // as U+FFFD instead, the way `character` writes a value that is no scalar value.
  if (!kvt_common::utf8::is_valid(s)) {
    escaped(kvt_common::utf8::lossy(s));
    return;
  }
  escaped(s);
}

void Writer::escaped(std::string_view s) {
  raw('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = find_special(p, end);
    raw(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    char* out = room(6);
    *out++ = '\\';
    *out++ = e;
    if (e == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    }
    len_ = static_cast<std::size_t>(out - out_.data());
  }
  raw('"');
}

void Writer::character(char32_t c) {
  std::string utf8;
  kvt_common::utf8::append(utf8, c);
  string(utf8);
}

void Writer::integer(std::int64_t v) { raw(std::string_view(fmt::format_int(v).c_str())); }

void Writer::integer(std::uint64_t v) { raw(std::string_view(fmt::format_int(v).c_str())); }

}  // namespace kvt_common::json
