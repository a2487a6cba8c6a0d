// The credentials a remote peer may use: the permanent password (with the build's fallback),
// its salt, the unlock PIN and the temporary password that lives in memory only.
#include <sodium.h>

#include <mutex>

#include "config_records_lazy.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common::config {

namespace {

std::optional<std::string> generate_temporary_password_now() { return generate_temporary_password(); }

// The record is allocated once and never deleted, so code still running while the process exits
// can go on using it.
detail::LazyRecord<std::string>& temporary_password_record() {
  static auto& current = *new detail::LazyRecord<std::string>(generate_temporary_password_now);
  return current;
}

}  // namespace

// Forgetting only marks the record as unbuilt; the old text stays in it until the next `get`
// builds a new password.
void detail::forget_temporary_password() { temporary_password_record().forget(); }

// Each character comes from a fresh 64-bit random number reduced modulo the alphabet's size, so
// the alphabet must not be empty. With ten characters, a number ending in 7 picks index 7.
std::string random_string(std::size_t n, std::string_view alphabet) {
  // Only a negative result is a failure; libsodium returns 1 when it was initialised before, so
  // calling this each time is fine.
  if (sodium_init() < 0) kvt_common::fatal("libsodium could not be initialised");
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r;
    randombytes_buf(&r, sizeof r);
    out += alphabet[r % alphabet.size()];
  }
  return out;
}

std::string get_permanent_password() {
  std::string password;
  {
    auto& shared = shared_config();
    std::shared_lock lock(shared.mutex);
    password = shared.value.password;
  }
  // An empty stored password means none is set, and only then does the fixed setting count.
  if (!password.empty()) return password;
  return fixed_settings().get("password").value_or(std::string());
}

void set_permanent_password(std::string_view password) {
  // An empty fixed entry (a build without a fallback password) is no fixed password: the empty
  // text must still clear a stored one.
  if (!password.empty() && fixed_settings().holds("password", password)) return;
  auto& shared = shared_config();
  std::unique_lock lock(shared.mutex);
  // Setting the same password again returns here, so the trusted devices stay trusted.
  if (shared.value.password == password) return;
  shared.value.password = std::string(password);
  store_config(shared.value);
  // Devices trusted under the old password must ask again.
  set_trusted_devices({});
}

std::string get_salt() {
  std::string salt;
  {
    auto& shared = shared_config();
    std::shared_lock lock(shared.mutex);
    salt = shared.value.salt;
  }
  if (!salt.empty()) return salt;
  // The shared lock must be gone by now, since `set_salt` takes the same mutex exclusively and
  // would deadlock. Storing the new salt lets later calls return the same one.
  salt = random_string(6, password_alphabet);
  set_salt(salt);
  return salt;
}

void set_salt(std::string_view salt) {
  auto& shared = shared_config();
  std::unique_lock lock(shared.mutex);
  if (shared.value.salt == salt) return;
  shared.value.salt = std::string(salt);
  store_config(shared.value);
}

std::string get_unlock_pin() {
  auto& shared = shared_config2();
  std::shared_lock lock(shared.mutex);
  return shared.value.unlock_pin;
}

void set_unlock_pin(std::string_view pin) {
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (shared.value.unlock_pin == pin) return;
  shared.value.unlock_pin = std::string(pin);
  store_config2(shared.value);
}

std::string generate_temporary_password() {
  std::string length_setting = get_option("temporary-password-length");
  // Any text other than "8" or "10", including an unset option or "12", gives six characters.
  std::size_t length = length_setting == "8" ? 8 : length_setting == "10" ? 10 : 6;
  bool numeric = get_option("allow-numeric-one-time-password") == "Y";
  return random_string(length, numeric ? digit_alphabet : password_alphabet);
}

void update_temporary_password() {
  // Made before the lock is taken, so readers of the current password do not wait while options
  // are read.
  std::string fresh = generate_temporary_password();
  auto& current = temporary_password_record().get();
  std::unique_lock lock(current.mutex);
  current.value = std::move(fresh);
}

std::string temporary_password() {
  auto& current = temporary_password_record().get();
  std::shared_lock lock(current.mutex);
  return current.value;
}

bool hide_cm_allowed() {
  // An option set in no layer reads as empty, so each of the three must be given explicitly
  // somewhere.
  return get_option("approve-mode") == "password" &&
         get_option("verification-method") == "use-permanent-password" &&
         get_option("allow-hide-cm") == "Y";
}

}  // namespace kvt_common::config
