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
#include "kvt_common/paths.hpp"

namespace kvt_common::config {

// Reads a record's fields from the document's top-level table. False rejects the whole
// document (`why` says why); a field of the wrong shape is not a reason, it takes its default.
using TableReader = std::function<bool(const toml::table&, std::string& why)>;

// `layout` names the record's fields for the pass that runs before the TOML parser.
ConfigFileResult<void> read_config_file(const std::string& path, const TomlLayout& layout,
                                        const TableReader& reader);

// Load wrapper: `config_file_path(suffix)`, then `read_config_file`. True when the record was
// read; false when it must take its defaults (a missing file, silently, or a text that is not a
// valid document of the record, logged); an error, logged, when the file's text could not be had
// (`ConfigFileError::unreadable`).
ConfigFileResult<bool> load_config_file(std::string_view suffix, const TomlLayout& layout,
                                        const TableReader& reader);

// Loads one record with a reader of the form bool(const toml::table&, T&, std::string&): the
// defaults when the load gives false, so a rejected document leaves no partial record; the
// error when the file could not be read.
template <class T, class Reader>
ConfigFileResult<T> load_record(std::string_view suffix, const TomlLayout& layout, Reader read) {
  T record{};
  auto loaded = load_config_file(suffix, layout, [&](const toml::table& t, std::string& why) {
    return read(t, record, why);
  });
  if (!loaded) return loaded.error();
  if (!*loaded) record = T{};
  return record;
}

namespace detail {
// While a record answers with defaults because its file could not be read, that file must not be
// replaced by them: the store wrapper refuses to write `path` and fails with `why`. None releases
// the file. Only the load that builds the process-wide record sets or releases it.
void hold_file(const std::string& path, std::optional<ConfigFileError> why);
// Releases every file (tests, with `forget_records_for_testing`).
void release_held_files();
}  // namespace detail

// `load_record` for the load that builds the process-wide record: a file that could not be read
// is held (see `detail::hold_file`) until a later load of the record gets at it.
template <class T, class Reader>
ConfigFileResult<T> load_record_to_keep(std::string_view suffix, const TomlLayout& layout,
                                        Reader read) {
  auto loaded = load_record<T>(suffix, layout, read);
  detail::hold_file(config_file_path(suffix),
                    loaded ? std::nullopt : std::optional<ConfigFileError>(loaded.error()));
  return loaded;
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
