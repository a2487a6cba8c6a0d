#include "hwcodec_text.hpp"
#include "kvt_common/json/writer.hpp"
#include "kvt_common/utf8.hpp"

#include <fmt/format.h>

namespace pixora::common::hwcodec::detail {

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t length;
  char32_t code;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// Walks `text` by code point, turning ill-formed bytes into U+FFFD one byte at a time.
template <class Visit>
void for_each_char(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = decode_utf8(text, pos)) {
      visit(c->code, text.substr(pos, c->length));
      pos += c->length;
    } else {
      visit(replacement_character, std::string_view{});
      ++pos;
    }
  }
}

void append_char(std::string& out, char32_t code, std::string_view raw) {
  if (!raw.empty())
    out += raw;
  else
    kvt_common::utf8::append(out, code);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // The escapes are the common writer's; what differs is the replacement of ill-formed bytes,
  // which is done here first, one U+FFFD per byte (the writer replaces each maximal ill-formed
  // run by one), so that the text the writer sees is already valid UTF-8.
  kvt_common::json::Writer writer(out);
  if (kvt_common::utf8::is_valid(text)) {
    writer.string(text);
  } else {
    std::string valid;
    valid.reserve(text.size() + 8);
    for_each_char(text, [&](char32_t c, std::string_view raw) { append_char(valid, c, raw); });
    writer.string(valid);
  }
  writer.finish();
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for_each_char(text, [&](char32_t c, std::string_view raw) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          append_char(out, c, raw);
    }
  });
  out += '"';
}

}  // namespace pixora::common::hwcodec::detail
