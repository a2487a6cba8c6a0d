/*
 * Turns parsed TOML into plain values and plain values back into TOML text. The readers never
 * report an error: a missing key or a wrong type gives the default. `TomlText` appends to one
 * buffer in call order, so top-level keys must be written before the first table, because a key
 * belongs to the header above it. Text that is not valid UTF-8 clears a shared flag; later calls
 * may still append, but `finish` then returns nothing.
 */
#include "config_toml.hpp"

#include <limits>

#include <fmt/format.h>

#include "kvt_common/utf8.hpp"

namespace kvt_common::config {

// --- Lenient readers ----------------------------------------------------------------------------

std::string read_text(const toml::table& t, std::string_view key) {
  if (auto v = t.get_as<std::string>(key)) return v->get();
  return {};
}

std::int32_t read_i32(const toml::table& t, std::string_view key) {
  if (auto v = t.get_as<std::int64_t>(key)) {
    std::int64_t n = v->get();
    // A number outside 32 bits becomes 0 and is not cut down: 2147483648 reads as 0.
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(n);
  }
  return 0;
}

bool read_bool(const toml::table& t, std::string_view key) {
  if (auto v = t.get_as<bool>(key)) return v->get();
  return false;
}

TextMap read_text_map(const toml::table& t, std::string_view key) {
  TextMap out;
  const toml::table* sub = t.get_as<toml::table>(key);
  if (!sub) return out;
  for (auto&& [k, v] : *sub) {
    const auto* s = v.as_string();
    // One value of another type discards the entries collected so far, so a caller never sees half
    // a map.
    if (!s) return {};
    out.insert_or_assign(k.str(), s->get());
  }
  return out;
}

std::map<std::string, bool> read_bool_map(const toml::table& t, std::string_view key) {
  std::map<std::string, bool> out;
  const toml::table* sub = t.get_as<toml::table>(key);
  if (!sub) return out;
  for (auto&& [k, v] : *sub) {
    const auto* b = v.as_boolean();
    if (!b) return {};
    out.insert_or_assign(std::string(k.str()), b->get());
  }
  return out;
}

std::vector<std::string> read_text_list(const toml::table& t, std::string_view key) {
  std::vector<std::string> out;
  const toml::array* arr = t.get_as<toml::array>(key);
  if (!arr) return out;
  for (auto&& v : *arr) {
    const auto* s = v.as_string();
    if (!s) return {};
    out.push_back(s->get());
  }
  return out;
}

// --- Writing ------------------------------------------------------------------------------------

namespace {

// The unsigned parameter matters: as a signed char, a UTF-8 byte from 0x80 up would be negative
// and pass as a control character.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

void append_escaped(std::string& out, std::string_view text, bool keep_newlines) {
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_newlines ? "\n" : "\\n"; break;
      default:
        if (is_control(c))
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
}

// A multi-line literal string holds the text unchanged, so it must not contain the closing
// delimiter or a control character other than tab and line feed, and must not end with an
// apostrophe (which would run into the delimiter).
bool literal_can_hold(std::string_view text) {
  if (text.find("'''") != std::string_view::npos) return false;
  if (!text.empty() && text.back() == '\'') return false;
  for (unsigned char c : text)
    if (is_control(c) && c != '\t' && c != '\n') return false;
  return true;
}

// An empty key is not bare, since TOML allows it only in quotes.
bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

// Text with a line feed takes a multi-line form, literal if possible and escaped otherwise; other
// text goes on one line. A text with CR LF line ends needs the escaped form, where the CR is
// written as an escape and the line feed stays.
std::optional<std::string> toml_string(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::string out;
  if (text.find('\n') != std::string_view::npos) {
    if (literal_can_hold(text)) {
      // Seven is three opening quotes, a line feed and three closing quotes.
      out.reserve(text.size() + 7);
      // TOML drops a line feed directly after the opening quotes, so this one is not part of the
      // value, and a text that starts with its own keeps it.
      out += "'''\n";
      out += text;
      out += "'''";
    } else {
      out += "\"\"\"\n";
      append_escaped(out, text, true);
      out += "\"\"\"";
    }
    return out;
  }
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, false);
  out += '"';
  return out;
}

std::optional<std::string> toml_key(std::string_view key) {
  if (!utf8::is_valid(key)) return std::nullopt;
  // A key such as "a.b" is not bare and gets quotes; without them it would be read as `b` inside
  // `a`.
  if (bare_key(key)) return std::string(key);
  std::string out = "\"";
  append_escaped(out, key, false);
  return out + "\"";
}

// On false nothing was written, so the caller must not append a value.
bool TomlText::key_line(std::string_view key) {
  auto k = toml_key(key);
  if (!k) {
    ok_ = false;
    return false;
  }
  out_ += *k;
  out_ += " = ";
  return true;
}

TomlText& TomlText::string(std::string_view key, std::string_view value) {
  // Converted before the key is written, so a bad value leaves no key without a value.
  auto v = toml_string(value);
  if (!v) {
    ok_ = false;
    return *this;
  }
  if (key_line(key)) {
    out_ += *v;
    out_ += '\n';
  }
  return *this;
}

TomlText& TomlText::integer(std::string_view key, std::int64_t value) {
  if (key_line(key)) out_ += fmt::format("{}\n", value);
  return *this;
}

TomlText& TomlText::boolean(std::string_view key, bool value) {
  if (key_line(key)) out_ += value ? "true\n" : "false\n";
  return *this;
}

TomlText& TomlText::integer_array(std::string_view key, const std::vector<std::int64_t>& values) {
  if (!key_line(key)) return *this;
  if (values.empty()) {
    out_ += "[]\n";
    return *this;
  }
  out_ += "[\n";
  // The comma after the last element is valid in a TOML array, so no element needs special
  // handling.
  for (auto v : values) out_ += fmt::format("    {},\n", v);
  out_ += "]\n";
  return *this;
}

TomlText& TomlText::string_array(std::string_view key, const std::vector<std::string>& values) {
  // The elements are gathered apart from the output, so a bad one leaves no open array behind.
  std::string body;
  for (const auto& s : values) {
    auto v = toml_string(s);
    if (!v) {
      ok_ = false;
      return *this;
    }
    body += "    " + *v + ",\n";
  }
  if (!key_line(key)) return *this;
  out_ += values.empty() ? "[]\n" : "[\n" + body + "]\n";
  return *this;
}

TomlText& TomlText::integer_arrays(std::string_view key,
                                   const std::vector<std::vector<std::int64_t>>& values) {
  if (!key_line(key)) return *this;
  if (values.empty()) {
    out_ += "[]\n";
    return *this;
  }
  out_ += "[\n";
  for (const auto& inner : values) {
    // An empty inner array keeps its place in the list: {1, 2} followed by {} gives two elements,
    // the second written as `[]`.
    if (inner.empty()) {
      out_ += "    [],\n";
      continue;
    }
    out_ += "    [\n";
    for (auto v : inner) out_ += fmt::format("        {},\n", v);
    out_ += "    ],\n";
  }
  out_ += "]\n";
  return *this;
}

TomlText& TomlText::table(std::string_view name) {
  auto k = toml_key(name);
  if (!k) {
    ok_ = false;
    return *this;
  }
  // A blank line separates tables, but none is put at the start of the document.
  if (!out_.empty()) out_ += '\n';
  out_ += "[" + *k + "]\n";
  return *this;
}

// The header is written even for an empty map, so the table is still present when read back.
TomlText& TomlText::string_table(std::string_view name, const TextMap& values) {
  table(name);
  for (const auto& [k, v] : values) string(k, v);
  return *this;
}

TomlText& TomlText::bool_table(std::string_view name, const std::map<std::string, bool>& values) {
  table(name);
  for (const auto& [k, v] : values) boolean(k, v);
  return *this;
}

// One failed call anywhere rejects the whole text, so a caller cannot store a document with fields
// left out.
std::optional<std::string> TomlText::finish() const {
  if (!ok_) return std::nullopt;
  return out_;
}

}  // namespace kvt_common::config
