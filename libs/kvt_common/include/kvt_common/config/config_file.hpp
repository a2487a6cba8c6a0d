// Reading and atomically replacing the TOML file of one configuration record, and the pieces
// every record uses to write its document in a fixed key order.
//
// The reading side (`read_config_file`, the load wrapper, the lenient field readers) needs the
// TOML library's types and lives in the library's own source tree; writing needs only texts.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/text_map.hpp"

namespace kvt_common::config {

// The deepest nesting a configuration file may have (table headers, dotted key parts, arrays and
// inline tables counted together); deeper files are refused as bad TOML before they are parsed,
// so the parser cannot exhaust a thread's stack. No stored file comes near it: the deepest, the
// key pair, nests three levels.
inline constexpr std::size_t max_toml_depth = 64;

// The largest configuration file that is read: far above any real one (a few kilobytes, a
// megabyte with a long trusted-device list), low enough that no file makes the service hold
// gigabytes while it reads. A larger file is a file that could not be read.
inline constexpr std::size_t max_config_file_size = 64 * 1024 * 1024;

enum class ConfigFileErrorKind {
  BadTomlData,
  DirectoryCreationFailed,
  GeneralLoadError,
  BadConfigDirectory,
  SerializeTomlError,
  WriteConfigurationFileError,
  ReadConfigurationFileError,
  OpenConfigurationFileError,
  SetPermissionsFileError,
};

struct ConfigFileError {
  ConfigFileErrorKind kind;
  std::string detail;  // the source error's text; part of the message only for BadConfigDirectory
  int os_code = 0;     // errno of a system error, else 0
  // Set by a read that could not get at the file's text: an open error other than "not found",
  // a read error, a file that is not a regular file or is over `max_config_file_size`. Such a
  // file may hold good settings; a missing file or a text that is not a valid document does not.
  bool unreadable = false;
  // "Bad TOML data", "Failed to create directory", ..., "Bad configuration directory: <detail>".
  std::string message() const;
};

template <class T>
using ConfigFileResult = boost::system::result<T, ConfigFileError>;

// Produces the record's TOML text, or none when it cannot be serialised.
using TomlWriter = std::function<std::optional<std::string>()>;

// Replaces the file at `path` in one rename with the text `writer` produces; the temporary file
// beside it has mode 0600. The temporary file is flushed to the device before the rename and the
// directory after it, so that a crash of the system at any moment leaves the old or the new text.
// A failure before the rename leaves the old file whole; one after it (the directory could not be
// flushed) leaves the new file in place, not yet safe from a power cut.
ConfigFileResult<void> write_config_file(const std::string& path, const TomlWriter& writer);

// Store wrapper: `config_file_path(suffix)`, then `write_config_file`; a failure is logged at
// Error ("Failed to store <suffix> config: <message>") and not returned. A file that its record
// could not read at its last load is not written: the store fails with that read's error.
void store_config_file(std::string_view suffix, const TomlWriter& writer);

// Reached only when `.value()` is called on an error result: a broken invariant, aborts.
[[noreturn]] void throw_exception_from_error(const ConfigFileError& e,
                                             const boost::source_location& loc);

// --- Writing TOML in a fixed order -------------------------------------------------------------

// A TOML string value in the files' pretty form: a text that spans lines becomes a multi-line
// literal string (a multi-line basic string with escapes where a literal cannot hold it), any
// other text a basic string with escapes. None when the text is not valid UTF-8.
std::optional<std::string> toml_string(std::string_view text);
// A key: bare when it consists of A-Z a-z 0-9 "_" "-" only, else quoted. None for invalid UTF-8.
std::optional<std::string> toml_key(std::string_view key);

// Builds one document line by line in the caller's order. Arrays use the pretty layout (one
// element per line, indented by four blanks, a trailing comma; "[]" when empty).
class TomlText {
 public:
  TomlText& string(std::string_view key, std::string_view value);
  TomlText& integer(std::string_view key, std::int64_t value);
  TomlText& boolean(std::string_view key, bool value);
  TomlText& integer_array(std::string_view key, const std::vector<std::int64_t>& values);
  TomlText& string_array(std::string_view key, const std::vector<std::string>& values);
  // An array whose elements are arrays of integers (a pair of byte lists, for instance).
  TomlText& integer_arrays(std::string_view key,
                           const std::vector<std::vector<std::int64_t>>& values);
  // Starts the section "[name]"; keys written afterwards belong to it.
  TomlText& table(std::string_view name);
  TomlText& string_table(std::string_view name, const TextMap& values);
  TomlText& bool_table(std::string_view name, const std::map<std::string, bool>& values);
  // The document, or none when a key or text was not valid UTF-8.
  std::optional<std::string> finish() const;

 private:
  bool key_line(std::string_view key);
  std::string out_;
  bool ok_ = true;
};

namespace detail {
// The calling thread's process-unique number (the first thread that asks gets 1).
std::uint64_t current_thread_number();
// The stamp of a temporary file name: nanoseconds since the Unix epoch, none when the clock
// reads earlier than the epoch (the store then counts attempts instead). Replaceable so that a
// test can make names predictable; an empty function restores the system clock.
using StampSource = std::function<std::optional<unsigned __int128>()>;
void set_stamp_source(StampSource source);
// The temporary path beside `path` for one stamp text.
std::string temporary_path(std::string_view path, std::string_view stamp);
}  // namespace detail

}  // namespace kvt_common::config
