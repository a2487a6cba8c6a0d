// A pass over a configuration file's text before the TOML parser sees it. The parser rejects a
// repeated key anywhere and recurses once per nesting level; the store needs neither:
// - nesting deeper than `max_toml_depth` (a key of thousands of dotted parts, deeply nested
//   arrays or inline tables) is refused, so the parser can never run out of stack;
// - inside a map-typed field (a table of settings) a key given twice keeps its later value: the
//   earlier entries are blanked out (their values still have to be valid TOML);
// - a key that names no field, and everything below a value whose content is not read, is
//   renamed to a fresh name, so repeats there never reach the parser as repeats.
// A repeated field name is left alone, so the parser still rejects it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvt_common/config/config_file.hpp"

namespace kvt_common::config {

enum class TomlFieldKind {
  Value,   // read as one value; nothing below it is read by name
  Map,     // a table of entries: a repeated entry keeps the later value
  Record,  // a table of named members (`members`); a repeated member rejects the document
};

struct TomlField {
  TomlField(std::string_view n, TomlFieldKind k = TomlFieldKind::Value,
            std::vector<std::string_view> m = {})
      : name(n), kind(k), members(std::move(m)) {}
  std::string_view name;
  TomlFieldKind kind;
  std::vector<std::string_view> members;  // Record only
};

// The top-level fields of one record's document.
struct TomlLayout {
  std::vector<TomlField> fields;
};

// The text to hand to the TOML parser, or nullopt with `why` when the text must be refused.
std::optional<std::string> prepare_toml(std::string_view doc, const TomlLayout& layout,
                                        std::string& why);

}  // namespace kvt_common::config
