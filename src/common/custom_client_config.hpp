// The signed custom client configuration that a build may carry in its bundle
// ("../Resources/custom.txt" beside the executable's directory).
//
// It is read once, first thing at start-up, before anything derives a path from the application
// name. A valid file may rename the application and fills the process-wide settings maps; a file
// that fails any check changes nothing at all. Failures are logged at Error and swallowed (at
// start-up no logger is installed yet, so those records are dropped).
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libtovarind::common {

// The four constant key lists, each key in the form under which the setting is stored.
std::span<const std::string_view> display_setting_keys();
std::span<const std::string_view> local_setting_keys();
std::span<const std::string_view> general_setting_keys();
std::span<const std::string_view> builtin_setting_keys();

// Every "_" replaced by "-".
std::string dash_form(std::string_view key);
// The dash form with every "-" replaced by "_".
std::string underscore_form(std::string_view key);

// For each list, the dash form of every listed key mapped to the listed key itself.
struct SettingLookupTables {
  using Table = std::unordered_map<std::string, std::string_view>;
  Table display;
  Table local;
  Table general;
  Table builtin;

  static SettingLookupTables build();
};

// Looks for the file beside the running executable (as /proc/self/exe names it) and applies it
// with the build's verification key. Never fails.
void load_custom_client_config();

// The same with the executable path and the verification key (44 characters of base64) given:
// none or a path without a parent stops silently, like a missing file.
void load_custom_client_config_for(const std::optional<std::string>& executable_path,
                                   std::string_view public_key_base64);

// Verifies and applies the trimmed file text; with no key given, the build's key.
void apply_custom_client_config(std::string_view text);
void apply_custom_client_config(std::string_view text, std::string_view public_key_base64);

// The step after the signature check: applies the signed message, the configuration's JSON text.
void apply_verified_custom_client_config(std::string_view json_text);

// Applies the value of "default-settings" (override_side false) or "override-settings" (true).
void apply_custom_settings_object(const boost::json::value& value,
                                  const SettingLookupTables& tables, bool override_side);

}  // namespace libtovarind::common
