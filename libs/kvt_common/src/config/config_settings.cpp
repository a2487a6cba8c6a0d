// The settings layers over the stored options of the secondary record, and the proxy setting,
// which uses the same layers with a record instead of one text.
#include <mutex>

#include "kvt_common/config/config.hpp"

namespace kvt_common::config {

// The first layer that has the key wins, even with an empty text: override, then stored, then
// default. The caller must hold the lock that guards `stored`, as `get_option` does; the two
// settings maps are locked here, override before default.
std::optional<std::string> lookup_setting(const SettingsMap& override_map, const OptionMap& stored,
                                          const SettingsMap& default_map, std::string_view key) {
  const std::string k(key);
  std::shared_lock over(override_map.mutex());
  if (auto it = override_map.values_unlocked().find(k); it != override_map.values_unlocked().end())
    return it->second;
  if (auto it = stored.find(key); it != stored.end()) return std::string(it->second);
  std::shared_lock def(default_map.mutex());
  if (auto it = default_map.values_unlocked().find(k); it != default_map.values_unlocked().end())
    return it->second;
  return std::nullopt;
}

// An unset option and one set to empty text look the same to the caller. It locks the secondary
// record, so it must not be called while that lock is held.
std::string get_option(std::string_view key) {
  auto& shared = shared_config2();
  std::shared_lock lock(shared.mutex);
  return lookup_setting(override_settings(), shared.value.options, default_settings(), key)
      .value_or(std::string());
}

OptionMap get_options() {
  OptionMap result;
  // Layers are merged from weakest to strongest, each overwriting the one before: a key with
  // default 1, stored 2 and override 3 ends as 3.
  for (auto& [k, v] : default_settings().snapshot()) result.insert_or_assign(k, v);
  OptionMap stored;
  {
    auto& shared = shared_config2();
    std::shared_lock lock(shared.mutex);
    // Copied out so the record's lock is not held during the merge or while the override map is
    // read.
    stored = shared.value.options;
  }
  for (const auto& [k, v] : stored) result.insert_or_assign(k, v);
  for (auto& [k, v] : override_settings().snapshot()) result.insert_or_assign(k, v);
  return result;
}

// A value is not worth saving when an override would hide it or when the default already gives the
// same text.
bool option_can_save(const SettingsMap& override_map, std::string_view key,
                     const SettingsMap& default_map, std::string_view value) {
  if (override_map.contains(key)) return false;
  return !default_map.holds(key, value);
}

// Empty text means removal. The result says whether the map changed, so `set_option` writes the
// record only when needed: erasing an absent key or repeating a value gives false.
bool update_option(OptionMap& options, std::string_view key, std::string_view value) {
  auto it = options.find(key);
  if (value.empty()) {
    if (it == options.end()) return false;
    options.erase(it);
    return true;
  }
  if (it != options.end() && it->second == value) return false;
  options.insert_or_assign(key, value);
  return true;
}

void set_option(std::string_view key, std::string_view value) {
  if (!option_can_save(override_settings(), key, default_settings(), value)) return;
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (update_option(shared.value.options, key, value)) store_config2(shared.value);
}

// Replaces the whole stored set, so a stored key missing from `options` is removed.
void set_options(OptionMap options) {
  options.erase_if([](const auto& entry) {
    return !option_can_save(override_settings(), entry.first, default_settings(), entry.second);
  });
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  // Compared after the filter, so a set that differs only in dropped entries causes no write.
  if (shared.value.options == options) return;
  shared.value.options = std::move(options);
  store_config2(shared.value);
}

// --- Proxy setting -------------------------------------------------------------------------------

std::optional<Socks5Server> socks_from_settings(const SettingsMap& map) {
  std::shared_lock lock(map.mutex());
  const auto& values = map.values_unlocked();
  // The URL alone decides whether this layer has a proxy; a missing user name or password becomes
  // empty text.
  auto url = values.find("proxy-url");
  if (url == values.end()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, text("proxy-username"), text("proxy-password")};
}

bool default_setting_equals(std::string_view key, std::string_view value) {
  return default_settings().holds(key, value);
}

// Both must hold: no layer yields a proxy, and the websocket option is not "Y".
bool is_direct_transport() { return !get_socks() && get_option("allow-websocket") != "Y"; }

std::optional<Socks5Server> get_socks() {
  // A forced proxy is taken whole; its fields are not mixed with those of the stored record or the
  // defaults.
  if (auto forced = socks_from_settings(override_settings())) return forced;
  {
    auto& shared = shared_config2();
    std::shared_lock lock(shared.mutex);
    if (shared.value.socks) return shared.value.socks;
  }
  return socks_from_settings(default_settings());
}

void set_socks(std::optional<Socks5Server> value) {
  // With a forced URL `get_socks` would never reach a stored record, so nothing is saved.
  if (override_settings().contains("proxy-url")) return;
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  auto& stored = shared.value.socks;
  if (stored) {
    if (value == stored) return;
    // An empty `value` clears the stored record here, after which `get_socks` falls through to the
    // default proxy, if there is one.
    stored = std::move(value);
  } else {
    if (!value) return;
    // A record that only repeats the defaults adds nothing to what `get_socks` yields already.
    if (default_settings().contains("proxy-url") && default_setting_equals("proxy-url", value->proxy) &&
        default_setting_equals("proxy-username", value->username) &&
        default_setting_equals("proxy-password", value->password))
      return;
    stored = std::move(value);
  }
  store_config2(shared.value);
}

}  // namespace kvt_common::config
