// The reading side of the configuration files: the lenient field readers over a parsed TOML
// table and the load wrapper. Private to the library because it exposes the TOML library.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_toml_layout.hpp"
#include "kvt_common/config/config_file.hpp"

namespace kvt_common::config {

// Reads a record's fields from the document's top-level table. False rejects the whole
// document (`why` says why); a field of the wrong shape is not a reason, it takes its default.
using TableReader = std::function<bool(const toml::table&, std::string& why)>;

// `layout` names the record's fields for the pass that runs before the TOML parser.
ConfigFileResult<void> read_config_file(const std::string& path, const TomlLayout& layout,
                                        const TableReader& reader);

// Load wrapper: `config_file_path(suffix)`, then `read_config_file`. False when the record must
// take its defaults; a missing file is silent, any other failure is logged once.
bool load_config_file(std::string_view suffix, const TomlLayout& layout, const TableReader& reader);

// Loads one record with a reader of the form bool(const toml::table&, T&, std::string&); the
// defaults when the load fails, so a rejected document leaves no partial record.
template <class T, class Reader>
T load_record(std::string_view suffix, const TomlLayout& layout, Reader read) {
  T record{};
  bool ok = load_config_file(suffix, layout, [&](const toml::table& t, std::string& why) {
    return read(t, record, why);
  });
  if (!ok) record = T{};
  return record;
}

// Lenient field readers: the key's value when it has the expected shape, else the default.
std::string read_text(const toml::table& t, std::string_view key);
std::int32_t read_i32(const toml::table& t, std::string_view key);
bool read_bool(const toml::table& t, std::string_view key);
// A table whose values are all strings; anything else gives the empty map.
TextMap read_text_map(const toml::table& t, std::string_view key);
std::map<std::string, bool> read_bool_map(const toml::table& t, std::string_view key);
// An array of strings only; anything else gives the empty list.
std::vector<std::string> read_text_list(const toml::table& t, std::string_view key);

}  // namespace kvt_common::config
