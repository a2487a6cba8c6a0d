// The JSON reader of the hardware-codec configuration.
//
// A reader of its own rather than a DOM: a repeated member must be an error (a DOM keeps the
// last value), numbers must be checked against the field's exact range, and the record may come
// as an object or as an array by position. It walks the text once, recursing only into nested
// values, whose depth is capped so that no text can exhaust the stack.
#include <fmt/format.h>

#include <limits>

#include "hwcodec_text.hpp"
#include "pixora/common/hwcodec.hpp"
#include "kvt_common/utf8.hpp"

namespace pixora::common::hwcodec {

namespace {

using kvt_common::Error;
using kvt_common::Result;

// Parses one JSON text by recursive descent straight into the record, entry or enumeration asked
// for. read_whole creates a Reader, calls one entry function and then end, and hands out the value
// only if both succeed. The functions share the position pos_, the nesting depth and a single
// error_: a reading function starts at the current character, moves pos_ past what it accepts and
// returns false on a fault, which its callers pass up at once. Functions that know the fields give
// callbacks to the generic object and array walkers, which handle brackets, commas and keys.
constexpr int max_depth = 128;

// The views point into the text being read and are valid only as long as it is. No value is
// computed, since the allowed range depends on the field. For -12.5 the token is "-12.5", the
// digits are "12" and integer is false.
struct Number {
  std::string_view token;  // as written
  bool negative = false;
  bool integer = true;  // no fraction, no exponent
  std::string_view digits;  // integer part without the sign
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Every reader function returns false after recording the first fault in `error_`.

  bool config(HwCodecConfig& out) {
    skip_ws();
    const int c = peek();
    if (c == '{') return config_object(out);
    if (c == '[') return config_array(out);
    return wrong_type("struct HwCodecConfig");
  }

  bool entry(CodecInfo& out) {
    skip_ws();
    const int c = peek();
    if (c == '{') return entry_object(out);
    if (c == '[') return entry_array(out);
    return wrong_type("struct CodecInfo");
  }

  template <class Enum, std::size_t N>
  bool enumeration(const std::array<std::string_view, N>& names, Enum& out) {
    skip_ws();
    const int c = peek();
    if (c == '"') {
      // Remembered before string moves pos_, so that an unknown name is reported at its opening
      // quote.
      const std::size_t at = pos_;
      std::string name;
      if (!string(name)) return false;
      return variant(names, name, at, out);
    }
    if (c != '{') return wrong_type("variant identifier");
    // {"<name>": null}
    if (!enter()) return false;
    ++pos_;
    skip_ws();
    if (peek() != '"') return peek() < 0 ? eof("an object") : fail("expected a variant name");
    const std::size_t at = pos_;
    std::string name;
    if (!string(name) || !variant(names, name, at, out) || !colon()) return false;
    skip_ws();
    if (!literal("null")) return peek() < 0 ? eof("a value") : wrong_type("unit");
    skip_ws();
    if (peek() != '}') return peek() < 0 ? eof("an object") : fail("expected `}`");
    ++pos_;
    leave();
    return true;
  }

  // Only whitespace may follow the value.
  bool end() {
    skip_ws();
    if (pos_ < text_.size()) return fail("trailing characters");
    return true;
  }

  Error error() const { return error_; }

 private:
  // --- record and entry ------------------------------------------------------------------------

  bool config_object(HwCodecConfig& out) {
    // Serves only to catch repeats: a member that stays false is no fault and leaves the default
    // in the record.
    bool seen[3] = {false, false, false};
    return object([&](std::string_view key) {
      int field = key == "signature" ? 0 : key == "ram_encode" ? 1 : key == "ram_decode" ? 2 : -1;
      // Comes before the test for repeats, so unknown members may occur more than once. Their
      // values must still be well-formed JSON.
      if (field < 0) return skip_value();
      // Must run before the value is read, because nested objects in the value overwrite key_at_.
      if (seen[field]) return fail_at(key_at_, fmt::format("duplicate field `{}`", key));
      seen[field] = true;
      switch (field) {
        case 0: return unsigned64(out.signature);
        case 1: return entry_list(out.ram_encode);
        default: return entry_list(out.ram_decode);
      }
    });
  }

  bool config_array(HwCodecConfig& out) {
    return array([&](std::size_t index) {
      switch (index) {
        case 0: return unsigned64(out.signature);
        case 1: return entry_list(out.ram_encode);
        case 2: return entry_list(out.ram_decode);
        // Reached when a fourth element begins, before it is read, so the text says 4 however many
        // follow. Fewer than three elements, even none, are accepted and leave defaults.
        default: return fail("invalid length 4, expected struct HwCodecConfig with 3 elements");
      }
    });
  }

  bool entry_object(CodecInfo& out) {
    // The index is the field number that entry_field switches on and also the position in the
    // array form, so both depend on this order.
    static constexpr std::string_view fields[4] = {"name", "format", "priority", "hwdevice"};
    bool seen[4] = {false, false, false, false};
    const bool ok = object([&](std::string_view key) {
      int field = -1;
      for (int i = 0; i < 4; ++i)
        if (key == fields[i]) field = i;
      if (field < 0) return skip_value();  // "mc_name" too: JSON never carries it
      if (seen[field]) return fail_at(key_at_, fmt::format("duplicate field `{}`", key));
      seen[field] = true;
      return entry_field(field, out);
    });
    if (!ok) return false;
    // Names the first absent member in the order of the table: {"format":"H264"} is reported for
    // its missing name, not for priority.
    for (int i = 0; i < 4; ++i)
      if (!seen[i]) return fail_before(fmt::format("missing field `{}`", fields[i]));
    return true;
  }

  bool entry_array(CodecInfo& out) {
    std::size_t count = 0;
    const bool ok = array([&](std::size_t index) {
      if (index >= 4) return fail("invalid length 5, expected struct CodecInfo with 4 elements");
      // Counts the elements begun, which is the number read once array has succeeded. An empty
      // array leaves 0 and is refused below.
      count = index + 1;
      return entry_field(static_cast<int>(index), out);
    });
    if (!ok) return false;
    if (count < 4)
      return fail_before(fmt::format(
          "invalid length {}, expected struct CodecInfo with 4 elements", count));
    return true;
  }

  bool entry_field(int field, CodecInfo& out) {
    switch (field) {
      case 0: return text_value(out.name);
      case 1: return enumeration(detail::codec_format_table(), out.format);
      case 2: return signed32(out.priority);
      default: return enumeration(detail::hw_device_type_table(), out.hwdevice);
    }
  }

  bool entry_list(std::vector<CodecInfo>& out) {
    skip_ws();
    if (peek() != '[') return wrong_type("a sequence");
    // Filled apart and moved out only after the closing bracket, so a faulty list leaves the
    // caller's vector as it was.
    std::vector<CodecInfo> list;
    const bool ok = array([&](std::size_t) {
      // A fresh entry for each element, so nothing carries over from the one before.
      CodecInfo e;
      if (!entry(e)) return false;
      list.push_back(std::move(e));
      return true;
    });
    if (!ok) return false;
    out = std::move(list);
    return true;
  }

  template <class Enum, std::size_t N>
  bool variant(const std::array<std::string_view, N>& names, std::string_view name,
               std::size_t at, Enum& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        out = static_cast<Enum>(i);
        return true;
      }
    }
    std::string expected;
    for (std::size_t i = 0; i < N; ++i)
      fmt::format_to(std::back_inserter(expected), "{}`{}`", i == 0 ? "" : ", ", names[i]);
    std::string quoted;
    detail::append_debug_string(quoted, name);
    return fail_at(at, fmt::format("unknown variant {}, expected one of {}", quoted, expected));
  }

  // --- scalars ---------------------------------------------------------------------------------

  bool text_value(std::string& out) {
    skip_ws();
    if (peek() != '"') return wrong_type("a string");
    return string(out);
  }

  bool unsigned64(std::uint64_t& out) {
    skip_ws();
    const std::size_t at = pos_;
    Number n;
    if (!number_or_wrong_type(n, "u64")) return false;
    if (!n.integer) return fail_at(at, fmt::format("invalid type: floating point `{}`, expected u64", n.token));
    std::uint64_t v;
    // The sign plays no part yet, so a negative number too large for u64 is reported as out of
    // range and not as an invalid value.
    if (!digits_value(n.digits, std::numeric_limits<std::uint64_t>::max(), v))
      return fail_at(at, fmt::format("number out of range: `{}` does not fit u64", n.token));
    // Lets -0 through as 0 and refuses -1.
    if (n.negative && v != 0)
      return fail_at(at, fmt::format("invalid value: integer `{}`, expected u64", n.token));
    out = v;
    return true;
  }

  bool signed32(std::int32_t& out) {
    skip_ws();
    const std::size_t at = pos_;
    Number n;
    if (!number_or_wrong_type(n, "i32")) return false;
    if (!n.integer) return fail_at(at, fmt::format("invalid type: floating point `{}`, expected i32", n.token));
    // The negative side reaches one further, as i32 runs from -2147483648 to 2147483647.
    const std::uint64_t limit = n.negative ? 2147483648ULL : 2147483647ULL;
    std::uint64_t v;
    if (!digits_value(n.digits, limit, v))
      return fail_at(at, fmt::format("number out of range: `{}` does not fit i32", n.token));
    // Negated in 64 bits, because 2147483648 itself does not fit an i32.
    out = n.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                     : static_cast<std::int32_t>(v);
    return true;
  }

  bool number_or_wrong_type(Number& n, std::string_view expected) {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return number(n);
    return wrong_type(expected);
  }

  static bool digits_value(std::string_view digits, std::uint64_t limit, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (char d : digits) {
      const unsigned digit = static_cast<unsigned>(d - '0');
      // Tests whether v * 10 + digit would exceed the limit without computing it, so nothing
      // wraps. With limit 2147483647 and v = 214748364 the digit 7 passes, since 2147483640 / 10 =
      // 214748364, while 8 gives 214748363 and fails. The limit must not be smaller than a digit,
      // or the subtraction would wrap.
      if (v > (limit - digit) / 10) return false;
      v = v * 10 + digit;
    }
    out = v;
    return true;
  }

  // --- JSON grammar ----------------------------------------------------------------------------

  // Calls `member(key)` with the position at the member's value; handles separators.
  template <class Member>
  bool object(Member member) {
    // The caller has already seen the opening brace, so it is stepped over without a test. The
    // depth is lowered only on success; a fault ends the whole read, so it need not be restored
    // then.
    if (!enter()) return false;
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      leave();
      return true;
    }
    for (;;) {
      skip_ws();
      if (peek() < 0) return eof("an object");
      if (peek() != '"') return fail("key must be a string");
      key_at_ = pos_;
      std::string key;
      // The callback must consume exactly one value, because the next thing looked for is a comma
      // or the closing brace.
      if (!string(key) || !colon() || !member(std::string_view(key))) return false;
      skip_ws();
      const int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        // Caught here so that the message names the comma; the next round would otherwise complain
        // about the key.
        if (peek() == '}') return fail("trailing comma");
        continue;
      }
      if (c == '}') {
        ++pos_;
        leave();
        return true;
      }
      return c < 0 ? eof("an object") : fail("expected `,` or `}`");
    }
  }

  template <class Element>
  bool array(Element element) {
    if (!enter()) return false;
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      leave();
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      skip_ws();
      if (peek() < 0) return eof("a list");
      if (!element(index)) return false;
      skip_ws();
      const int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == ']') return fail("trailing comma");
        continue;
      }
      if (c == ']') {
        ++pos_;
        leave();
        return true;
      }
      return c < 0 ? eof("a list") : fail("expected `,` or `]`");
    }
  }

  bool skip_value() {
    skip_ws();
    const int c = peek();
    switch (c) {
      case -1: return eof("a value");
      // Each nested level passes through enter, so the depth limit also holds for values that are
      // thrown away.
      case '{': return object([&](std::string_view) { return skip_value(); });
      case '[': return array([&](std::size_t) { return skip_value(); });
      case '"': {
        // Decoded and dropped: a bad escape or invalid UTF-8 is a fault even in a skipped string.
        std::string ignored;
        return string(ignored);
      }
      case 't': return literal("true") || fail("expected value");
      case 'f': return literal("false") || fail("expected value");
      case 'n': return literal("null") || fail("expected value");
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          // Only the grammar is checked, so a skipped number may be of any size.
          Number n;
          return number(n);
        }
        return fail("expected value");
      }
    }
  }

  bool colon() {
    skip_ws();
    if (peek() == ':') {
      ++pos_;
      return true;
    }
    return peek() < 0 ? eof("an object") : fail("expected `:`");
  }

  bool literal(std::string_view word) {
    // The position moves only on a full match, so callers can try one word after another. At the
    // end of the text substr returns fewer characters, and a cut-off word simply does not match.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number(Number& n) {
    const std::size_t start = pos_;
    if (peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    const std::size_t int_start = pos_;
    // A leading zero stands alone. A digit after it is left unread for the test at the end, which
    // refuses "01".
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return peek() < 0 ? eof("a number") : fail("invalid number");
    }
    // Taken before any fraction or exponent is read. A number such as 1e3 counts as not an integer
    // because of how it is written, although its value is whole.
    n.digits = text_.substr(int_start, pos_ - int_start);
    if (peek() == '.') {
      n.integer = false;
      ++pos_;
      if (!is_digit(peek())) return peek() < 0 ? eof("a number") : fail("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      n.integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return peek() < 0 ? eof("a number") : fail("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    // "01" or "1x": a number must end where a token may end.
    if (is_digit(peek())) return fail("invalid number");
    n.token = text_.substr(start, pos_ - start);
    return true;
  }

  // Reads a JSON string at `pos_` (which holds '"') into `out`.
  bool string(std::string& out) {
    ++pos_;
    out.clear();
    for (;;) {
      if (pos_ >= text_.size()) return eof("a string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const auto ch = detail::decode_utf8(text_, pos_);
      if (!ch) return fail("invalid UTF-8");
      // The bytes are copied as they stand, one whole character at a time, so non-ASCII text is
      // not re-encoded.
      out.append(text_.substr(pos_, ch->length));
      pos_ += ch->length;
    }
  }

  bool escape(std::string& out) {
    ++pos_;  // '\'
    if (pos_ >= text_.size()) return eof("a string");
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      // Steps back so that the fault is reported at the unknown escape letter.
      default: --pos_; return fail("invalid escape");
    }
    char32_t unit;
    if (!hex4(unit)) return false;
    // A trailing surrogate that belongs to a pair is consumed by the branch below, so one found
    // here stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      char32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    kvt_common::utf8::append(out, unit);
    return true;
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return eof("a string");
      const char c = text_[pos_];
      unsigned v;
      if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
      else
        return fail("invalid escape");
      // Four bits per digit, highest first: "00e9" gives 0xE9.
      out = (out << 4) | v;
      ++pos_;
    }
    return true;
  }

  // --- errors and positions --------------------------------------------------------------------

  // A value of the wrong JSON type where `expected` was wanted; names what was found.
  bool wrong_type(std::string_view expected) {
    const std::size_t at = pos_;
    const int c = peek();
    std::string found;
    if (c < 0) return eof("a value");
    if (c == '"') {
      std::string s;
      // The offending value is read in full so that the message can quote it. If it is malformed
      // itself, that fault is reported instead.
      if (!string(s)) return false;
      found = "string ";
      detail::append_debug_string(found, s);
    } else if (c == '{') {
      found = "map";
    } else if (c == '[') {
      found = "sequence";
    } else if (literal("true") || literal("false")) {
      found = fmt::format("boolean `{}`", text_.substr(at, pos_ - at));
    } else if (literal("null")) {
      found = "null";
    } else if (c == '-' || is_digit(c)) {
      Number n;
      if (!number(n)) return false;
      found = fmt::format("{} `{}`", n.integer ? "integer" : "floating point", n.token);
    } else {
      return fail("expected value");
    }
    // Reading the value has moved pos_, so the start saved above is reported.
    return fail_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool enter() {
    // The 128th open container is accepted and the 129th refused. Records, lists, entries, one-key
    // enumeration objects and skipped values all count.
    if (++depth_ > max_depth) return fail("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  bool eof(std::string_view what) {
    // Reported at the end of the text, wherever pos_ stands.
    return fail_at(text_.size(), fmt::format("EOF while parsing {}", what));
  }
  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  // A fault found once a container closed: reported at its last character.
  bool fail_before(std::string message) { return fail_at(pos_ == 0 ? 0 : pos_ - 1, std::move(message)); }

  bool fail_at(std::size_t at, std::string message) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = Error::invalid_data(fmt::format("{} at line {} column {}", message, line, column));
    return false;
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  int peek() const {
    // The cast keeps bytes from 0x80 upwards positive, so -1 can only mean the end of the text.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t key_at_ = 0;  // where the member being read begins
  Error error_;
};

template <class T, class Read>
Result<T> read_whole(std::string_view text, Read read) {
  Reader reader(text);
  T value{};
  // The check for trailing text runs only after a successful read. A value left partly filled by a
  // fault stays in this function and is dropped.
  if (read(reader, value) && reader.end()) return value;
  return reader.error();
}

}  // namespace

Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text) {
  return read_whole<HwCodecConfig>(text, [](Reader& r, HwCodecConfig& v) { return r.config(v); });
}

Result<CodecInfo> read_codec_info_json(std::string_view text) {
  return read_whole<CodecInfo>(text, [](Reader& r, CodecInfo& v) { return r.entry(v); });
}

Result<CodecFormat> read_codec_format_json(std::string_view text) {
  return read_whole<CodecFormat>(text, [](Reader& r, CodecFormat& v) {
    return r.enumeration(detail::codec_format_table(), v);
  });
}

Result<HwDeviceType> read_hw_device_type_json(std::string_view text) {
  return read_whole<HwDeviceType>(text, [](Reader& r, HwDeviceType& v) {
    return r.enumeration(detail::hw_device_type_table(), v);
  });
}

}  // namespace pixora::common::hwcodec
