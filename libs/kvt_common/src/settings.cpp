/*
 * Holds string settings in process-wide maps guarded by a reader-writer lock: lookups share it,
 * insert takes it alone. Each accessor function returns a reference to one map that is built on
 * its first call, so it can be used during static initialization too.
 */
#include "kvt_common/settings.hpp"

#include <mutex>

#include "kvt_common/build_settings.hpp"

namespace kvt_common::config {

// Returns a copy, made while the lock is held. Calling contains first and then get takes the lock
// twice, and the entry may change in between.
std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return values_.count(std::string(key)) != 0;
}

// Compares under the lock, without copying the stored value out.
bool SettingsMap::holds(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(std::string(key));
  return it != values_.end() && it->second == value;
}

SettingsValues SettingsMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return values_;
}

// Replaces the value of an existing key.
void SettingsMap::insert(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  values_.insert_or_assign(std::move(key), std::move(value));
}

#define KVT_SETTINGS_MAP(name)  \
  SettingsMap& name() {         \
    static SettingsMap map;     \
    return map;                 \
  }
KVT_SETTINGS_MAP(override_settings)
KVT_SETTINGS_MAP(default_settings)
KVT_SETTINGS_MAP(override_local_settings)
KVT_SETTINGS_MAP(default_local_settings)
KVT_SETTINGS_MAP(override_display_settings)
KVT_SETTINGS_MAP(default_display_settings)
KVT_SETTINGS_MAP(builtin_settings)
#undef KVT_SETTINGS_MAP

SettingsMap& fixed_settings() {
  static SettingsMap map(SettingsValues{{"password", std::string(build_settings::fallback_password())}});
  return map;
}

}  // namespace kvt_common::config
