// The configuration store: the process-wide configuration records, their files, the settings
// layers and the operations on single fields. Every other part of the program reads and changes
// configuration only through these functions.
//
// Each record lives in memory as one process-wide value behind a readers-writer lock, built from
// its file on first use; getters copy out, setters compare first and write the record's file
// (atomically, while holding the record's write lock) only when a value changed. A failed write
// is logged and the new value stays in memory. Nothing here returns an error.
//
// A record whose file exists but cannot be read (see `ConfigFileError::unreadable`) answers the
// use at hand with its defaults and is built again at the next use; nothing is stored over that
// file meanwhile, and a change made to those defaults is dropped.
//
// Lock order where locks nest: the main record, then the secondary record, then the
// trusted-device cache; the main record, then the key-pair cache; a record, then a settings map
// or the latency map.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvt_common/config/config_file.hpp"
#include "kvt_common/config/config_records.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/settings.hpp"

namespace kvt_common::config {

using OptionMap = kvt_common::TextMap;

// A process-wide record and its lock. Readers take the lock shared and copy out.
template <class T>
struct SharedRecord {
  std::shared_mutex mutex;
  T value;
};

// Makes the next use of each record (main, secondary, local) and of what is derived from their
// files (the key pair, the trusted-device list) read the files again, and the temporary password
// be made anew, as the first use in a new process does. A key-pair store still running on its
// thread is waited for first. For tests, which give each case a home of its own; the service
// never calls it.
void forget_records_for_testing();

using KeyPair = std::pair<Bytes, Bytes>;  // (secret key, public key)

// --- Main record (file "<app>.toml") -------------------------------------------------------------

// The process-wide `Config`, built by `init_config` on first use. In memory `id` and `password`
// are plain; the file holds the id only encrypted, as `enc_id`.
SharedRecord<Config>& shared_config();
// The main file as stored (`password` and `enc_id` still encrypted).
Config load_config();
// The record's TOML document in file order; `id` is never part of it.
std::optional<std::string> config_to_toml(const Config& stored);
// Writes the record: the password encrypted, the id as `enc_id`. The caller holds the write lock
// of `shared_config` when it passes that record.
void store_config(const Config& config);
// Loads, opens the secrets, migrates a plain id and generates a missing one. A file that could
// not be read gives the defaults, with nothing generated or stored.
Config init_config();
Config config_snapshot();
bool replace_config(Config config);
// "Config { id: ..., enc_id: ..., salt: ..., key_confirmed: ..., keys_confirmed: {...} }":
// the password and the key pair are left out.
std::string config_debug_form(const Config& config);

// --- Device id and key pair ----------------------------------------------------------------------

// The device's Ed25519 key pair (64-byte secret key, 32-byte public key); generated, and stored
// in the background, when the main file holds none. Kept for the life of the process. While the
// main file cannot be read, two empty keys, neither made nor kept.
KeyPair get_key_pair();
// A new id: the host name when the built-in setting "allow-hostname-as-id" is "Y", else the
// hardware-address form; none when no source gives one.
std::optional<std::string> generate_id();
// The decimal number made of the last four bytes of the first non-zero hardware address, the
// top three bits cleared.
std::optional<std::string> mac_based_id();
// The device id, generated and stored when empty; "" when none can be generated.
std::string get_id();
void set_id(std::string_view id);
bool get_key_confirmed();
// Setting it to false also forgets every confirmed key.
void set_key_confirmed(bool confirmed);

// --- Passwords, salt, unlock PIN, temporary password ---------------------------------------------

inline constexpr std::string_view password_alphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view digit_alphabet = "0123456789";

// `n` characters drawn independently from `alphabet` with a cryptographically strong generator.
std::string random_string(std::size_t n, std::string_view alphabet);
// The stored permanent password, else the fixed "password" entry, else "".
std::string get_permanent_password();
// A value equal to the fixed entry is ignored; a changed password is stored and clears the
// trusted devices.
void set_permanent_password(std::string_view password);
// The salt, created (six characters) and stored on first use.
std::string get_salt();
void set_salt(std::string_view salt);
std::string get_unlock_pin();
void set_unlock_pin(std::string_view pin);
// 6, 8 or 10 characters after "temporary-password-length"; digits only when
// "allow-numeric-one-time-password" is "Y".
std::string generate_temporary_password();
void update_temporary_password();
// The current temporary password; it lives in memory only.
std::string temporary_password();
bool hide_cm_allowed();

// --- Trusted devices -----------------------------------------------------------------------------

struct TrustedDevice {
  Bytes hwid;
  std::int64_t time = 0;  // milliseconds since the Unix epoch when it was trusted
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr std::int64_t trusted_device_lifetime_ms = 90LL * 24 * 3600 * 1000;
inline constexpr std::size_t trusted_devices_max_json = 1024 * 1024;

// Compact JSON array of objects with the fields in order, `hwid` as numbers; "[]" when empty.
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// Objects with all five keys (others ignored, a repeated key is an error) or arrays of exactly
// five values; `hwid` may also be a string. None for anything else.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view json);
// Whether the device passed its 90 days at `now_ms`.
bool trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

std::vector<TrustedDevice> get_trusted_devices();
// Drops expired devices and stores the rest (encrypted) as the new list.
void set_trusted_devices(std::vector<TrustedDevice> devices);
std::string get_trusted_devices_json();
void remove_trusted_devices(const std::vector<Bytes>& hwids);

namespace detail {
// Milliseconds since the Unix epoch (0 before it); replaceable for tests, empty restores the clock.
// The setter returns the source it replaced.
std::int64_t now_ms();
std::function<std::int64_t()> set_now_ms_source(std::function<std::int64_t()> source);
}  // namespace detail

// --- Secondary record (file "<app>2.toml") -------------------------------------------------------

// The process-wide `Config2`, built by `init_config2` on first use.
SharedRecord<Config2>& shared_config2();
// The record from its file, plain secrets found there encrypted again at once.
Config2 init_config2();
// The record's TOML document in file order (secrets must already be in their stored form).
std::optional<std::string> config2_to_toml(const Config2& stored);
// Writes the record with its secrets encrypted; failures are logged.
void store_config2(const Config2& config);
// A copy of the whole record, secrets plain as held in memory.
Config2 config2_snapshot();
// Replaces the whole record when it differs and stores it; true when it changed.
bool replace_config2(Config2 config);

// --- Settings layers -----------------------------------------------------------------------------

// The first layer that has `key` (override, stored, default); the caller holds the lock of the
// record that owns `stored`.
std::optional<std::string> lookup_setting(const SettingsMap& override_map, const OptionMap& stored,
                                          const SettingsMap& default_map, std::string_view key);
// The effective general setting; "" when no layer has it.
std::string get_option(std::string_view key);
// All general settings: defaults, overlaid by the stored ones, overlaid by the forced ones.
OptionMap get_options();
// False when the key is forced, or when the value equals the key's default.
bool option_can_save(const SettingsMap& override_map, std::string_view key,
                     const SettingsMap& default_map, std::string_view value);
// Sets `key` to `value` in a stored options map, or removes it for ""; true when the map changed.
bool update_option(OptionMap& options, std::string_view key, std::string_view value);
// Stores (or, for "", removes) one general setting; writes the file only on change.
void set_option(std::string_view key, std::string_view value);
// Replaces every stored general setting with the savable entries of `options`.
void set_options(OptionMap options);

// --- Local record (file "<app>_local.toml") ------------------------------------------------------

struct ConfigLocal {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  OptionMap options;  // the stored local settings
  OptionMap ui_flutter;
  bool operator==(const ConfigLocal&) const = default;
};

SharedRecord<ConfigLocal>& shared_local_config();
ConfigLocal init_local_config();
std::optional<std::string> local_config_to_toml(const ConfigLocal& config);
void store_local_config(const ConfigLocal& config);
std::string get_local_option(std::string_view key);
// Like `set_option` for the local layers; "lang" = "default" stores "lang" as "" and always
// writes the file.
void set_local_option(std::string_view key, std::string_view value);

// --- Proxy setting -------------------------------------------------------------------------------

// The proxy in force: forced by the override settings, else stored, else from the defaults.
std::optional<Socks5Server> get_socks();
// Stores or (none) clears the user's proxy; ignored while the override settings force one.
void set_socks(std::optional<Socks5Server> value);
// True when no proxy is set and "allow-websocket" is not exactly "Y": the service connects
// directly.
bool is_direct_transport();
// The record a settings map yields: present only when the map has "proxy-url".
std::optional<Socks5Server> socks_from_settings(const SettingsMap& map);
bool default_setting_equals(std::string_view key, std::string_view value);

// --- Rendezvous servers, serial, NAT type, latencies ---------------------------------------------

inline constexpr std::string_view rendezvous_port_suffix = ":21116";

// The built-in server host of this build, without port.
std::string default_rendezvous_server();
// Process-wide servers that take precedence over the configuration (primary before the custom
// setting, secondary after it); empty unless a caller sets them.
std::string primary_rendezvous_server();
void set_primary_rendezvous_server(std::string server);
std::string secondary_rendezvous_server();
void set_secondary_rendezvous_server(std::string server);

// The server to use, with ":21116" appended when the text has no ":".
std::string get_rendezvous_server();
// The servers the latency test compares; never empty; no ports added.
std::vector<std::string> get_rendezvous_servers();
std::int32_t get_nat_type();
void set_nat_type(std::int32_t value);
// The stored serial, but at least 3.
std::int32_t get_serial();
void set_serial(std::int32_t value);
// Records one measurement (microseconds; -1 unreachable) and makes the fastest server with a
// positive latency the stored rendezvous server.
void update_server_latency(std::string_view server, std::int64_t latency);
struct ServerLatency {
  std::string server;
  std::int64_t latency;
};
// Several measurements at once, as if recorded one after the other, but the fastest server is
// picked (and the file written) once, after the last of them.
void update_server_latencies(std::span<const ServerLatency> measured);
void clear_server_latencies();
// The largest latency recorded, 0 when none is.
std::int64_t max_server_latency();
std::map<std::string, std::int64_t> server_latencies_snapshot();

}  // namespace kvt_common::config
