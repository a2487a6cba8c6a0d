// The hardware-codec configuration received last: kept in memory for the rest of the process
// and written to its own configuration file (never read back: a new process starts without one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pixora/common/hwcodec.hpp"

namespace pixora::common::hwcodec {

// The configuration file's suffix: "<app>_hwcodec.toml" in the configuration directory.
inline constexpr std::string_view config_file_suffix = "_hwcodec";

// Takes a configuration text from a peer. A text that cannot be read stands for the default
// record, which is then kept like any other. Logs the record, writes the file (a failure is
// logged by the store and otherwise ignored) and replaces the record in memory, whether or not
// the write succeeded. Never fails toward the caller.
void set_config(std::string_view json_text);

// None until `set_config` ran in this process (a file from an earlier run does not count), else
// a copy of the record set last.
std::optional<HwCodecConfig> get_config();
// `get_config` in the compact JSON form of IPC replies.
std::optional<std::string> get_config_json();
// Whether `set_config` ran in this process.
bool config_was_set();

// Forgets the record and the "was set" flag, as in a new process. For tests; the service never
// calls it.
void forget_config_for_testing();

// The file's TOML document for the pretty JSON text: the single key `config` holding the text
// as a multi-line literal string, or as a multi-line basic string with escapes where a literal
// cannot hold it (three apostrophes in a row, control characters other than tab and line feed).
std::string config_file_text(std::string_view pretty_json);

}  // namespace pixora::common::hwcodec
