// Reading and atomically replacing the TOML file of one configuration record.
#pragma once

#include <boost/system/result.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvt_common::config {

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
  // "Bad TOML data", "Failed to create directory", ..., "Bad configuration directory: <detail>".
  std::string message() const;
};

template <class T>
using ConfigFileResult = boost::system::result<T, ConfigFileError>;

// Produces the record's TOML text, or none when it cannot be serialised.
using TomlWriter = std::function<std::optional<std::string>()>;

// Replaces the file at `path` in one rename with the text `writer` produces; the temporary file
// beside it has mode 0600. A failure leaves the old file whole.
ConfigFileResult<void> write_config_file(const std::string& path, const TomlWriter& writer);

// Store wrapper: `config_file_path(suffix)`, then `write_config_file`; a failure is logged at
// Error ("Failed to store <suffix> config: <message>") and not returned.
void store_config_file(std::string_view suffix, const TomlWriter& writer);

// Reached only when `.value()` is called on an error result: a broken invariant, aborts.
[[noreturn]] void throw_exception_from_error(const ConfigFileError& e,
                                             const boost::source_location& loc);
}  // namespace kvt_common::config
