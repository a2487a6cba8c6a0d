// The TOML document of the hardware-codec file.
#include <fmt/format.h>

#include "pixora/common/hwcodec_store.hpp"

namespace pixora::common::hwcodec {

namespace {

// A multi-line literal string holds its text unchanged, but cannot hold its own closing
// delimiter nor control characters other than tab and line feed (a lone carriage return and
// DEL included).
bool fits_literal(std::string_view text) {
  if (text.find("'''") != std::string_view::npos) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  }
  return true;
}

void append_basic_body(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(c));
    else
      out += ch;
  }
}

}  // namespace

std::string config_file_text(std::string_view pretty_json) {
  std::string out = "config = ";
  if (fits_literal(pretty_json)) {
    out += "'''\n";
    out += pretty_json;
    out += "'''\n";
  } else {
    out += "\"\"\"\n";
    append_basic_body(out, pretty_json);
    out += "\"\"\"\n";
  }
  return out;
}

}  // namespace pixora::common::hwcodec
