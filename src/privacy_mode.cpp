#include "privacy_mode.hpp"

#include <map>
#include <mutex>

namespace libtovarind::privacy_mode {

namespace {

// Lock order everywhere: the current implementation first, then the registry.

struct Registry {
  std::mutex mutex;
  std::map<std::string, PrivacyModeCreator> creators;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Under the registry's lock; none when no creator is registered for `key`.
std::unique_ptr<PrivacyModeImpl> create_locked(Registry& r, const std::string& key) {
  auto it = r.creators.find(key);
  if (it == r.creators.end()) return nullptr;
  return it->second(key);
}

struct Current {
  std::mutex mutex;
  std::unique_ptr<PrivacyModeImpl> impl;
  bool built = false;  // the default implementation is made at first use
};

std::unique_ptr<PrivacyModeImpl> create_default() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return create_locked(r, default_privacy_mode_key());
}

Current& current() {
  static Current c;
  return c;
}

// Under the current implementation's lock (then the registry's, in the lock order).
void build_once_locked(Current& c) {
  if (c.built) return;
  c.impl = create_default();
  c.built = true;
}

}  // namespace

void register_creator(std::string key, PrivacyModeCreator creator) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.creators.insert_or_assign(std::move(key), std::move(creator));
}

std::string default_privacy_mode_key() {
  static const std::string key;
  return key;
}

std::optional<kvt_common::Result<void>> turn_off(std::int32_t conn_id, PrivacyModeState state) {
  Current& c = current();
  std::lock_guard lock(c.mutex);
  build_once_locked(c);
  if (!c.impl) return std::nullopt;
  return c.impl->turn_off_privacy(conn_id, state);
}

void switch_impl(const std::string& key) {
  Current& c = current();
  std::unique_lock current_lock(c.mutex);
  build_once_locked(c);
  if (c.impl && c.impl->impl_key() == key) return;
  Registry& r = registry();
  std::unique_lock registry_lock(r.mutex);
  if (auto made = create_locked(r, key)) c.impl = std::move(made);
  // Unlocked in the order taken: current, then registry.
  current_lock.unlock();
  registry_lock.unlock();
}

void forget_for_testing() {
  Current& c = current();
  std::lock_guard current_lock(c.mutex);
  Registry& r = registry();
  std::lock_guard registry_lock(r.mutex);
  c.impl.reset();
  c.built = false;
  r.creators.clear();
}

}  // namespace libtovarind::privacy_mode
