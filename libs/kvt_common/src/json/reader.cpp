#include "kvt_common/json/reader.hpp"

#include <bit>
#include <cstring>
#include <ostream>

#include "scan.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::json {

std::string_view to_string(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::None: return "no error";
    case DecodeErrorKind::Utf8: return "invalid UTF-8";
    case DecodeErrorKind::Syntax: return "syntax error";
    case DecodeErrorKind::NestingLimit: return "nesting limit exceeded";
    case DecodeErrorKind::InvalidType: return "invalid type";
    case DecodeErrorKind::InvalidValue: return "invalid value";
    case DecodeErrorKind::InvalidLength: return "invalid length";
    case DecodeErrorKind::UnknownVariant: return "unknown variant";
    case DecodeErrorKind::MissingField: return "missing field";
    case DecodeErrorKind::DuplicateField: return "duplicate field";
    case DecodeErrorKind::OutOfMemory: return "out of memory";
  }
  return "unknown error";
}

void PrintTo(const DecodeError& e, std::ostream* os) {
  *os << to_string(e.kind);
  if (!e.field.empty()) *os << ' ' << e.field;
}

void fail(DecodeErrorKind kind, std::string_view field) { throw Failure{{kind, field}}; }

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

char32_t utf8_first(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[0] < 0x80) return s[0];
  if (s[0] < 0xE0) return ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
  if (s[0] < 0xF0) return ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  return ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void TextSource::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    fail(DecodeErrorKind::Syntax);
  p_ += word.size();
}

Number TextSource::number() {
  Number n;
  // Most numbers are small non-negative integers: up to nineteen digits, neither a fraction nor
  // an exponent after them. Anything else is read again below from its first character.
  if (*p_ >= '1' && *p_ <= '9') {
    const char* q = p_;
    const char* fits = end_ - q > 19 ? q + 19 : end_;
    std::uint64_t value = 0;
    while (q != fits && is_digit(*q)) value = value * 10 + static_cast<std::uint64_t>(*q++ - '0');
    if (q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E')) {
      p_ = q;
      n.u = value;
      return n;
    }
  }
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) fail(DecodeErrorKind::Syntax);
  std::uint64_t value = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) fail(DecodeErrorKind::Syntax);  // no leading zeros
  } else if (is_digit(*p_)) {
    // Nineteen digits always fit 64 bits; only longer numbers need the overflow check.
    const char* fits = end_ - p_ > 19 ? p_ + 19 : end_;
    while (p_ != fits && is_digit(*p_)) value = value * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) value = value * 10 + d;
      ++p_;
    }
  } else {
    fail(DecodeErrorKind::Syntax);
  }
  bool fractional = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail(DecodeErrorKind::Syntax);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    fractional = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail(DecodeErrorKind::Syntax);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    fractional = true;
  }
  if (fractional || overflow) {
    n.type = Number::Type::Float;
  } else if (negative) {
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.type = Number::Type::Float;  // -0, and integers below the signed range
    } else {
      n.type = Number::Type::Int;
      n.i = static_cast<std::int64_t>(0 - value);
    }
  } else {
    n.type = Number::Type::UInt;
    n.u = value;
  }
  return n;
}

std::string_view TextSource::read_string(std::string& buf) {
  ++p_;  // opening quote
  const char* start = p_;
  p_ = find_special(p_, end_);
  if (p_ != end_ && *p_ == '"') return {start, static_cast<std::size_t>(p_++ - start)};
  buf.assign(start, p_);
  for (;;) {
    if (p_ == end_) fail(DecodeErrorKind::Syntax);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return buf;
    }
    if (c < 0x20) fail(DecodeErrorKind::Syntax);
    if (c != '\\') {
      const char* run = p_;
      p_ = find_special(p_, end_);
      buf.append(run, p_);
      continue;
    }
    ++p_;
    if (p_ == end_) fail(DecodeErrorKind::Syntax);
    switch (*p_++) {
      case '"': buf.push_back('"'); break;
      case '\\': buf.push_back('\\'); break;
      case '/': buf.push_back('/'); break;
      case 'b': buf.push_back('\b'); break;
      case 'f': buf.push_back('\f'); break;
      case 'n': buf.push_back('\n'); break;
      case 'r': buf.push_back('\r'); break;
      case 't': buf.push_back('\t'); break;
      case 'u': kvt_common::utf8::append(buf, unicode_escape()); break;
      default: fail(DecodeErrorKind::Syntax);
    }
  }
}

char32_t TextSource::hex4() {
  if (end_ - p_ < 4) fail(DecodeErrorKind::Syntax);
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = utf8::hex_digit_value(p_[i]);
    if (h < 0) fail(DecodeErrorKind::Syntax);
    v = (v << 4) | static_cast<char32_t>(h);
  }
  p_ += 4;
  return v;
}

// After "\u": the code point, joining a surrogate pair; a lone surrogate has no UTF-8 form.
char32_t TextSource::unicode_escape() {
  const char32_t cp = hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail(DecodeErrorKind::Syntax);
  if (cp < 0xD800 || cp > 0xDBFF) return cp;
  if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail(DecodeErrorKind::Syntax);
  p_ += 2;
  const char32_t low = hex4();
  if (low < 0xDC00 || low > 0xDFFF) fail(DecodeErrorKind::Syntax);
  return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
}

// Skipped strings are held to the decoder's rules, escapes included.
void TextSource::skip_string() {
  ++p_;
  for (;;) {
    p_ = find_special(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) fail(DecodeErrorKind::Syntax);
    if (*p_ == '"') {
      ++p_;
      return;
    }
    ++p_;
    if (p_ == end_) fail(DecodeErrorKind::Syntax);
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': unicode_escape(); break;
      default: fail(DecodeErrorKind::Syntax);
    }
  }
}

bool TextSource::next_key(std::string_view& key) {
  if (!next_in('}')) return false;
  skip_ws();
  if (p_ == end_ || *p_ != '"') fail(DecodeErrorKind::Syntax);
  key = read_string(key_buf_);
  skip_ws();
  if (p_ == end_ || *p_ != ':') fail(DecodeErrorKind::Syntax);
  ++p_;
  return true;
}

void TextSource::skip_value(bool limited) {
  // One bit per open container (set: object), so that even a frame of nothing but opening
  // brackets costs an eighth of its size.
  std::vector<bool> open;
  const int base_depth = depth_;
  for (;;) {
    // A value.
    switch (peek()) {
      case Kind::String: skip_string(); break;
      case Kind::Number: number(); break;
      case Kind::Bool: boolean(); break;
      case Kind::Null: null(); break;
      case Kind::Array:
      case Kind::Object: {
        const bool object = *p_ == '{';
        ++p_;
        if (limited && base_depth + static_cast<int>(open.size()) + 1 > max_nesting)
          fail(DecodeErrorKind::NestingLimit);
        open.push_back(object);
        skip_ws();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          open.pop_back();
          break;
        }
        if (object) {
          if (p_ == end_ || *p_ != '"') fail(DecodeErrorKind::Syntax);
          skip_string();
          skip_ws();
          if (p_ == end_ || *p_ != ':') fail(DecodeErrorKind::Syntax);
          ++p_;
        }
        continue;  // the first element or member value
      }
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (open.empty()) return;
      skip_ws();
      if (p_ == end_) fail(DecodeErrorKind::Syntax);
      const bool object = open.back();
      if (*p_ == ',') {
        ++p_;
        if (object) {
          skip_ws();
          if (p_ == end_ || *p_ != '"') fail(DecodeErrorKind::Syntax);
          skip_string();
          skip_ws();
          if (p_ == end_ || *p_ != ':') fail(DecodeErrorKind::Syntax);
          ++p_;
        }
        break;
      }
      if (*p_ != (object ? '}' : ']')) fail(DecodeErrorKind::Syntax);
      ++p_;
      open.pop_back();
    }
  }
}

Value TextSource::hold() {
  Value v;
  v.kind = peek();
  switch (v.kind) {
    case Kind::Null: null(); break;
    case Kind::Bool: v.boolean = boolean(); break;
    case Kind::Number: v.number = number(); break;
    case Kind::String: v.str = string_view(); break;
    case Kind::Array:
      enter_array();
      while (more()) v.items.push_back(hold());
      break;
    case Kind::Object: {
      enter_object();
      std::string_view key;
      while (next_key(key)) {
        std::string name(key);  // the buffer behind `key` is reused by nested members
        v.items.push_back(hold());
        v.items.back().key = std::move(name);
      }
      break;
    }
  }
  return v;
}

}  // namespace kvt_common::json
