// The process-wide settings maps. All start empty except `fixed_settings`, which holds the
// build's fallback permanent password under "password". They are filled once at start-up from
// the custom client configuration, while the main thread is the only thread, and only read after.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvt_common::config {

using SettingsValues = std::unordered_map<std::string, std::string>;

class SettingsMap {
 public:
  SettingsMap() = default;
  explicit SettingsMap(SettingsValues initial) : values_(std::move(initial)) {}

  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // True when the map holds `key` with exactly `value`.
  bool holds(std::string_view key, std::string_view value) const;
  SettingsValues snapshot() const;
  // Inserting a key replaces an earlier value of that key.
  void insert(std::string key, std::string value);
  // Drops every entry, for harnesses that apply many configurations in one process.
  void clear();

  // For readers that must look at several keys under one lock.
  std::shared_mutex& mutex() const { return mutex_; }
  const SettingsValues& values_unlocked() const { return values_; }
  // For a writer that changes several maps under their locks held together: the caller holds
  // `mutex()` exclusively.
  void insert_unlocked(std::string key, std::string value) {
    values_.insert_or_assign(std::move(key), std::move(value));
  }

 private:
  mutable std::shared_mutex mutex_;
  SettingsValues values_;
};

SettingsMap& override_settings();
SettingsMap& default_settings();
SettingsMap& override_local_settings();
SettingsMap& default_local_settings();
SettingsMap& override_display_settings();
SettingsMap& default_display_settings();
SettingsMap& builtin_settings();
SettingsMap& fixed_settings();

}  // namespace kvt_common::config
