// The strict JSON pull reader (under the IPC message decoder): a one-pass lexer over a text
// (`TextSource`), a small tree for values that must be buffered before they can be read, such as
// a payload that arrives before its tag (`Value`), and a cursor with the same interface over
// such a tree (`TreeSource`), so that every reader built on it is written once for both roads.
//
// Interface shared by both sources: `peek()` gives the kind of the next value (a syntax error
// when there is none); the reading calls below consume exactly that value and may only be made
// right after a `peek()` that returned their kind. After `enter_array()`, `more()` is true
// while another element follows (to be read next); after `enter_object()`, `next_key()` reads
// the next member name. Every failure throws `Failure`, which the decoder turns into its error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/json/error.hpp"

namespace kvt_common::json {

struct Failure {
  DecodeError error;
};

[[noreturn]] void fail(DecodeErrorKind kind, std::string_view field = {});

// Number of Unicode scalar values in valid UTF-8.
std::size_t utf8_length(std::string_view text);

// The first scalar value of valid, non-empty UTF-8.
char32_t utf8_first(std::string_view text);

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number written without fraction and exponent is an integer when it fits 64 bits (signed
// when negative, unsigned otherwise); every other number, -0 included, is floating point. No
// payload takes a floating-point value, so its value is not kept.
struct Number {
  enum class Type : std::uint8_t { UInt, Int, Float };
  Type type = Type::UInt;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // Int (always negative)
};

// A buffered JSON value. Objects keep their members in text order, repeats included; a
// member's name is in `key` of its value.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number;
  std::string str;
  std::string key;
  std::vector<Value> items;  // array elements or object members
};

inline constexpr int max_nesting = 127;

class TextSource {
 public:
  static constexpr bool buffered = false;

  explicit TextSource(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}
  // A source over one value that stood inside `depth` open containers of another text.
  TextSource(std::string_view text, int depth) : TextSource(text) { depth_ = depth; }

  // Inlined everywhere: it runs before every value.
  [[gnu::always_inline]] Kind peek() {
    skip_ws();
    if (p_ == end_) fail(DecodeErrorKind::Syntax);
    switch (*p_) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't':
      case 'f': return Kind::Bool;
      case 'n': return Kind::Null;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Kind::Number;
      default: fail(DecodeErrorKind::Syntax);
    }
  }

  void null() { literal("null"); }
  bool boolean() {
    if (*p_ == 't') {
      literal("true");
      return true;
    }
    literal("false");
    return false;
  }
  Number number();
  // The decoded string; the view stays valid until the next string or key is read.
  std::string_view string_view() { return read_string(str_buf_); }
  std::string string() { return std::string(string_view()); }

  void enter_array() { open(); }
  bool more() { return next_in(']'); }
  void enter_object() { open(); }
  bool next_key(std::string_view& key);

  // Passes over one well-formed value; `skip_unknown` ignores the nesting limit (values under
  // unknown member names), `skip` keeps it. Neither recurses.
  void skip() { skip_value(true); }
  void skip_unknown() { skip_value(false); }
  // Reads the next value into a tree (nesting limit kept).
  Value hold();
  // Passes over one well-formed value like `skip_unknown` and gives its text.
  std::string_view skip_unknown_text() {
    skip_ws();
    const char* start = p_;
    skip_value(false);
    return {start, static_cast<std::size_t>(p_ - start)};
  }
  // Containers open around the next value.
  int depth() const { return depth_; }

  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

 private:
  [[gnu::always_inline]] void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void literal(std::string_view word);
  void open() {
    ++p_;
    if (++depth_ > max_nesting) fail(DecodeErrorKind::NestingLimit);
    first_ = true;
  }
  bool next_in(char close) {
    skip_ws();
    if (p_ == end_) fail(DecodeErrorKind::Syntax);
    const char c = *p_;
    if (first_) {
      first_ = false;
      if (c != close) return true;
    } else if (c == ',') {
      ++p_;
      return true;
    } else if (c != close) {
      fail(DecodeErrorKind::Syntax);
    }
    ++p_;
    --depth_;
    return false;
  }
  std::string_view read_string(std::string& buf);
  void skip_string();
  char32_t hex4();
  char32_t unicode_escape();
  void skip_value(bool limited);

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = false;  // just inside an opening bracket or brace
  std::string str_buf_;
  std::string key_buf_;
};

class TreeSource {
 public:
  static constexpr bool buffered = true;

  explicit TreeSource(const Value& v) : next_(&v) {}

  Kind peek() const { return next_->kind; }
  void null() { next_ = nullptr; }
  bool boolean() { return take().boolean; }
  Number number() { return take().number; }
  std::string_view string_view() { return take().str; }
  std::string string() { return take().str; }

  void enter_array() { stack_.push_back({&take(), 0}); }
  bool more() {
    Frame& f = stack_.back();
    if (f.index < f.container->items.size()) {
      next_ = &f.container->items[f.index++];
      return true;
    }
    stack_.pop_back();
    return false;
  }
  void enter_object() { enter_array(); }
  bool next_key(std::string_view& key) {
    if (!more()) return false;
    key = next_->key;
    return true;
  }

  void skip() { next_ = nullptr; }
  void skip_unknown() { next_ = nullptr; }
  const Value& hold() { return take(); }
  bool at_end() const { return true; }

 private:
  const Value& take() {
    const Value* v = next_;
    next_ = nullptr;
    return *v;
  }
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* next_;
  std::vector<Frame> stack_;
};

}  // namespace kvt_common::json
