// The pass over a configuration file's text that runs before the TOML parser. It follows the
// document's lexical structure only (keys, table headers, the extent of each value); the parser
// still checks and reads every value.
#include "config_toml_layout.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "kvt_common/utf8.hpp"

namespace kvt_common::config {

namespace {

enum class Scope { Root, Record, Map, Ignored };

struct Context {
  Scope scope = Scope::Root;
  const TomlField* field = nullptr;
};

struct KeyPart {
  std::string name;  // decoded
  std::size_t begin = 0, end = 0;
};

// One key-value entry directly inside a map-typed field.
struct MapEntry {
  std::string_view map;
  std::string name;
  bool dotted = false;  // the entry's value is given through a longer dotted key
  std::size_t begin = 0, end = 0;              // what blanking removes
  std::size_t value_begin = 0, value_end = 0;  // the value's text, checked when blanked
};

struct Rename {
  std::size_t begin = 0, end = 0;
  std::string name;
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_scalar(char c) {
  return is_bare(c) || c == '+' || c == '.' || c == ':';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Pass {
 public:
  Pass(std::string_view s, const TomlLayout& layout) : s_(s), layout_(layout) {}

  std::optional<std::string> run(std::string& why) {
    if (!document() || !drop_repeated_entries()) {
      why = why_;
      return std::nullopt;
    }
    return apply(0, s_.size());
  }

 private:
  std::string_view s_;
  const TomlLayout& layout_;
  std::size_t i_ = 0;
  std::string why_;
  std::vector<Rename> renames_;
  std::vector<MapEntry> entries_;
  std::vector<std::pair<std::size_t, std::size_t>> blanks_;

  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    if (peek() == '#')
      while (!at_end() && s_[i_] != '\n') ++i_;
  }
  bool newline() {
    if (peek() == '\n') {
      ++i_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
      return true;
    }
    return false;
  }
  void skip_blank_lines() {
    for (;;) {
      skip_blanks();
      skip_comment();
      if (!newline()) return;
    }
  }
  bool end_of_line() {
    skip_blanks();
    skip_comment();
    return at_end() || newline() || fail("expected the end of the line");
  }

  // --- Keys ---------------------------------------------------------------------------------

  // A basic string on one line; its decoded text goes to `out` when given.
  bool basic_string(std::string* out) {
    ++i_;
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\n') break;
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      const char e = peek(1);
      i_ += 2;
      if (!out) continue;
      switch (e) {
        case 'b': *out += '\b'; break;
        case 't': *out += '\t'; break;
        case 'n': *out += '\n'; break;
        case 'f': *out += '\f'; break;
        case 'r': *out += '\r'; break;
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (std::size_t k = 0; k < digits; ++k) {
            const int h = utf8::hex_digit_value(peek());
            if (h < 0) return fail("bad escape in a key");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++i_;
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("bad escape in a key");
          utf8::append(*out, static_cast<char32_t>(cp));
          break;
        }
        default: return fail("bad escape in a key");
      }
    }
    return fail("unterminated string");
  }

  bool literal_string(std::string* out) {
    const std::size_t start = ++i_;
    while (!at_end() && s_[i_] != '\'' && s_[i_] != '\n') ++i_;
    if (peek() != '\'') return fail("unterminated string");
    if (out) out->assign(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }

  // A multi-line string opened by three `quote`s; the closing three may be followed by up to two
  // more quotes, which belong to the text.
  bool multiline_string(char quote) {
    i_ += 3;
    while (!at_end()) {
      if (quote == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == quote && peek(1) == quote && peek(2) == quote) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
        return true;
      }
      ++i_;
    }
    return fail("unterminated string");
  }

  bool key_part(KeyPart& part) {
    part.begin = i_;
    const char c = peek();
    if (c == '"') {
      if (!basic_string(&part.name)) return false;
    } else if (c == '\'') {
      if (!literal_string(&part.name)) return false;
    } else {
      while (!at_end() && is_bare(s_[i_])) ++i_;
      if (i_ == part.begin) return fail("expected a key");
      part.name.assign(s_.substr(part.begin, i_ - part.begin));
    }
    part.end = i_;
    return true;
  }

  // A dotted key starting at the current position; `depth` is the nesting it starts from.
  bool key(std::vector<KeyPart>& parts, std::size_t depth) {
    for (;;) {
      skip_blanks();
      if (depth + parts.size() >= max_toml_depth) return fail("nesting too deep");
      parts.emplace_back();
      if (!key_part(parts.back())) return false;
      skip_blanks();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  void rename(const KeyPart& part) {
    renames_.push_back({part.begin, part.end, "__skipped_" + std::to_string(renames_.size())});
  }

  // Where `part` leads from `at`; renames the keys whose content is never read by name.
  Context child(Context at, const KeyPart& part) {
    switch (at.scope) {
      case Scope::Root: {
        auto f = std::find_if(layout_.fields.begin(), layout_.fields.end(),
                              [&](const TomlField& fd) { return fd.name == part.name; });
        if (f == layout_.fields.end()) break;
        if (f->kind == TomlFieldKind::Map) return {Scope::Map, &*f};
        if (f->kind == TomlFieldKind::Record) return {Scope::Record, &*f};
        return {Scope::Ignored, nullptr};
      }
      case Scope::Record:
        if (std::find(at.field->members.begin(), at.field->members.end(), part.name) !=
            at.field->members.end())
          return {Scope::Ignored, nullptr};
        break;
      case Scope::Map:
        return {Scope::Ignored, nullptr};
      case Scope::Ignored:
        break;
    }
    rename(part);
    return {Scope::Ignored, nullptr};
  }

  // --- Values -------------------------------------------------------------------------------

  // A value whose node sits at nesting `depth`, inside context `at`.
  bool value(Context at, std::size_t depth) {
    const char c = peek();
    if (c == '"') return peek(1) == '"' && peek(2) == '"' ? multiline_string('"') : basic_string(nullptr);
    if (c == '\'')
      return peek(1) == '\'' && peek(2) == '\'' ? multiline_string('\'') : literal_string(nullptr);
    if (c == '[') return array(depth);
    if (c == '{') return inline_table(at, depth);
    const std::size_t start = i_;
    while (!at_end() && is_scalar(s_[i_])) ++i_;
    if (i_ == start) return fail("expected a value");
    // A date and a time may be separated by one blank.
    const std::string_view text = s_.substr(start, i_ - start);
    if (text.size() == 10 && text[4] == '-' && text[7] == '-' && peek() == ' ' && is_digit(peek(1))) {
      ++i_;
      while (!at_end() && is_scalar(s_[i_])) ++i_;
    }
    return true;
  }

  bool array(std::size_t depth) {
    if (depth + 1 > max_toml_depth) return fail("nesting too deep");
    ++i_;
    for (;;) {
      skip_blank_lines();
      if (peek() == ']') break;
      // Elements are read by position, never by name: tables inside are not looked into.
      if (!value({Scope::Ignored, nullptr}, depth + 1)) return false;
      skip_blank_lines();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return fail("expected ',' or ']'");
      break;
    }
    ++i_;
    return true;
  }

  bool inline_table(Context at, std::size_t depth) {
    ++i_;
    skip_blanks();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_blanks();
      const int entry = key_value(at, depth);
      if (entry == -2) return false;
      skip_blanks();
      if (peek() == ',') {
        ++i_;
        // A blanked entry takes its comma along, so the table stays well-formed.
        if (entry >= 0) entries_[static_cast<std::size_t>(entry)].end = i_;
        continue;
      }
      if (peek() != '}') return fail("expected ',' or '}'");
      ++i_;
      return true;
    }
  }

  // One key-value pair in context `at` at nesting `depth`: -2 on failure, else the index of the
  // map entry it gives (or -1).
  int key_value(Context at, std::size_t depth) {
    const std::size_t begin = i_;
    std::vector<KeyPart> parts;
    if (!key(parts, depth)) return -2;
    int entry = -1;
    Context ctx = at;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (ctx.scope == Scope::Map) {
        entries_.push_back({ctx.field->name, parts[k].name, k + 1 < parts.size(), begin, 0, 0, 0});
        entry = static_cast<int>(entries_.size() - 1);
      }
      ctx = child(ctx, parts[k]);
    }
    skip_blanks();
    if (peek() != '=') {
      fail("expected '='");
      return -2;
    }
    ++i_;
    skip_blanks();
    const std::size_t value_begin = i_;
    if (!value(ctx, depth + parts.size())) return -2;
    if (entry >= 0) {
      MapEntry& e = entries_[static_cast<std::size_t>(entry)];
      e.end = e.value_end = i_;
      e.value_begin = value_begin;
    }
    return entry;
  }

  // --- Document -----------------------------------------------------------------------------

  bool document() {
    Context table;
    std::size_t depth = 0;
    for (;;) {
      skip_blank_lines();
      if (at_end()) return true;
      if (peek() == '[') {
        const bool array_of_tables = peek(1) == '[';
        i_ += array_of_tables ? 2 : 1;
        std::vector<KeyPart> parts;
        if (!key(parts, 0)) return false;
        skip_blanks();
        if (peek() != ']' || (array_of_tables && peek(1) != ']')) return fail("expected ']'");
        i_ += array_of_tables ? 2 : 1;
        table = Context{};
        for (const auto& part : parts) table = child(table, part);
        // The elements of an array of tables are never read by name.
        if (array_of_tables) table = {Scope::Ignored, nullptr};
        depth = parts.size();
      } else if (key_value(table, depth) == -2) {
        return false;
      }
      if (!end_of_line()) return false;
    }
  }

  // Of the entries a map receives under one name only the last counts. Earlier ones are blanked,
  // unless both they and the last give the entry through dotted keys, which the parser merges.
  bool drop_repeated_entries() {
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> last;
    for (std::size_t k = 0; k < entries_.size(); ++k)
      last[{entries_[k].map, entries_[k].name}] = k;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const MapEntry& e = entries_[k];
      const MapEntry& kept = entries_[last[{e.map, e.name}]];
      if (&e == &kept || (e.dotted && kept.dotted)) continue;
      // The dropped value must still be valid TOML.
      try {
        const toml::table checked = toml::parse("v = " + apply(e.value_begin, e.value_end) + "\n");
        (void)checked;
      } catch (const toml::parse_error&) {
        return fail("invalid value of a repeated entry");
      }
      blanks_.emplace_back(e.begin, e.end);
    }
    return true;
  }

  // The text of [begin, end) with the renames and blanks applied. Both lists are in text order
  // (entries are recorded, and their repeats dropped, in the order they appear), so the first
  // ones that reach into the range are found by binary search: checking one dropped value costs
  // the length of its own text, not that of everything recorded before it.
  std::string apply(std::size_t begin, std::size_t end) const {
    std::string out;
    out.reserve(end - begin);
    std::size_t pos = begin;
    auto b = std::partition_point(blanks_.begin(), blanks_.end(),
                                  [&](const auto& blank) { return blank.second <= pos; });
    auto r = std::partition_point(renames_.begin(), renames_.end(),
                                  [&](const Rename& rename) { return rename.begin < pos; });
    while (pos < end) {
      while (b != blanks_.end() && b->second <= pos) ++b;
      while (r != renames_.end() && r->begin < pos) ++r;
      if (b != blanks_.end() && b->first <= pos) {
        const std::size_t stop = std::min(b->second, end);
        out.append(stop - pos, ' ');
        pos = stop;
        continue;
      }
      if (r != renames_.end() && r->begin == pos) {
        if (r->end <= end) {
          out += r->name;
          pos = r->end;
        } else {
          ++r;
        }
        continue;
      }
      std::size_t next = end;
      if (b != blanks_.end()) next = std::min(next, b->first);
      if (r != renames_.end()) next = std::min(next, r->begin);
      out.append(s_.substr(pos, next - pos));
      pos = next;
    }
    return out;
  }
};

}  // namespace

std::optional<std::string> prepare_toml(std::string_view doc, const TomlLayout& layout,
                                        std::string& why) {
  return Pass(doc, layout).run(why);
}

}  // namespace kvt_common::config
