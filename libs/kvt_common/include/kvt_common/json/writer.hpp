// A compact JSON writer that appends to one growing buffer: no whitespace, strings escaped the
// way the IPC peers expect (the short escapes where JSON has them, \u00xx for the other control
// characters, everything else as its UTF-8 bytes). The buffer grows geometrically and is cut to
// the written length by `finish()`; a writer over a long buffer costs only what it writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kvt_common::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()), len_(out.size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void raw(char c) {
    *room(1) = c;
    ++len_;
  }
  void raw(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  // A text as a JSON string; bytes that are not UTF-8 are written as U+FFFD.
  void string(std::string_view s);
  // A character as a one-character string; a value that is no Unicode scalar value becomes
  // U+FFFD, so that the text stays UTF-8.
  void character(char32_t c);
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  void integer(std::int64_t v);
  void integer(std::uint64_t v);
  void integer(std::int32_t v) { integer(static_cast<std::int64_t>(v)); }
  void integer(std::uint32_t v) { integer(static_cast<std::uint64_t>(v)); }
  void integer(std::uint16_t v) { integer(static_cast<std::uint64_t>(v)); }
  void integer(std::uint8_t v) {
    char* p = room(3);
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    len_ = static_cast<std::size_t>(p - out_.data());
  }

  // Cuts the buffer to what was written; call once at the end.
  void finish() { out_.resize(len_); }

 private:
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void escaped(std::string_view utf8);

  std::string& out_;
  std::size_t start_;  // where this writer's text begins
  std::size_t len_;
};

}  // namespace kvt_common::json
