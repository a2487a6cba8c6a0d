// A compact JSON writer that appends to one growing buffer: no whitespace, strings escaped the
// way the IPC peers expect (the short escapes where JSON has them, \u00xx for the other control
// characters, everything else as its UTF-8 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace libtovarind::ipc::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  void string(std::string_view s);
  // A character as a one-character string; a value that is no Unicode scalar value becomes
  // U+FFFD, so that the text stays UTF-8.
  void character(char32_t c);
  void boolean(bool b) { out_.append(b ? std::string_view("true") : std::string_view("false")); }
  void null() { out_.append("null"); }
  void integer(std::int64_t v);
  void integer(std::uint64_t v);
  void integer(std::int32_t v) { integer(static_cast<std::int64_t>(v)); }
  void integer(std::uint32_t v) { integer(static_cast<std::uint64_t>(v)); }
  void integer(std::uint16_t v) { integer(static_cast<std::uint64_t>(v)); }
  void integer(std::uint8_t v);

  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

// Appends the UTF-8 form of a Unicode scalar value (U+FFFD for anything else).
void append_utf8(std::string& out, char32_t c);

}  // namespace libtovarind::ipc::json
