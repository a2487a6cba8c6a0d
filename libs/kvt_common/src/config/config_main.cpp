// The main configuration record: device id, permanent password, salt, key pair and the
// key-confirmation flags; and the id and key-pair operations built on it.
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config_toml.hpp"
#include "config_records_lazy.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/config/password_security.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "kvt_common/result.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::config {

KVT_LOG_TARGET("kvt_common::config");

namespace {

constexpr std::size_t secret_max_len = 128;

// One element that is no integer from 0 to 255 discards the whole list, since a key with missing
// or altered bytes would be useless. An empty array gives an empty list, not a failure.
std::optional<Bytes> read_byte_list(const toml::node* node) {
  const toml::array* a = node ? node->as_array() : nullptr;
  if (!a) return std::nullopt;
  Bytes out;
  out.reserve(a->size());
  for (auto&& v : *a) {
    const auto* n = v.as_integer();
    if (!n || n->get() < 0 || n->get() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n->get()));
  }
  return out;
}

// The secret key comes first and the public key second, as config_to_toml writes them. If either
// is unreadable both stay empty, and get_key_pair takes an empty secret as the sign to generate a
// new pair.
KeyPair read_key_pair(const toml::table& t) {
  const toml::array* a = t.get_as<toml::array>("key_pair");
  if (!a || a->size() != 2) return {};
  auto secret = read_byte_list(a->get(0));
  auto pub = read_byte_list(a->get(1));
  if (!secret || !pub) return {};
  return {std::move(*secret), std::move(*pub)};
}

const TomlLayout& config_layout() {
  static const TomlLayout& layout = *new const TomlLayout{{{"id"},
                                  {"enc_id"},
                                  {"password"},
                                  {"salt"},
                                  {"key_pair"},
                                  {"key_confirmed"},
                                  {"keys_confirmed", TomlFieldKind::Map}}};
  return layout;
}

// Both id fields are read although only `enc_id` is written, so that init_config can take over a
// file that still has a plain id.
bool read_config_toml(const toml::table& t, Config& c, std::string&) {
  c.id = read_text(t, "id");
  c.enc_id = read_text(t, "enc_id");
  c.password = read_text(t, "password");
  c.salt = read_text(t, "salt");
  c.key_pair = read_key_pair(t);
  c.key_confirmed = read_bool(t, "key_confirmed");
  c.keys_confirmed = read_bool_map(t, "keys_confirmed");
  return true;
}

std::vector<std::int64_t> as_numbers(const Bytes& bytes) {
  return std::vector<std::int64_t>(bytes.begin(), bytes.end());
}

// The mutex guards the pair and is held through the whole of get_key_pair, so two threads asking
// at once cannot generate different pairs.
struct KeyPairCache {
  std::mutex mutex;
  std::optional<KeyPair> pair;
};

KeyPairCache& key_pair_cache() {
  static KeyPairCache& cache = *new KeyPairCache;
  return cache;
}

// Key-pair stores still running on their threads. A store takes its file's path when it runs, so
// the records are only forgotten once none is left: one made under a home that is then removed
// would otherwise fail there, or write its pair into the next home's file.
struct PendingKeyPairStores {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

PendingKeyPairStores& pending_key_pair_stores() {
  static PendingKeyPairStores& pending = *new PendingKeyPairStores;
  return pending;
}

void key_pair_store_ended() {
  auto& pending = pending_key_pair_stores();
  std::lock_guard lock(pending.mutex);
  --pending.running;
  pending.done.notify_all();
}

void store_new_key_pair(KeyPair pair) {
  {
    auto& shared = shared_config();
    std::unique_lock lock(shared.mutex);
    shared.value.key_pair = std::move(pair);
    store_config(shared.value);
  }
  key_pair_store_ended();
}

void start_key_pair_store(const KeyPair& pair) {
  {
    auto& pending = pending_key_pair_stores();
    std::lock_guard lock(pending.mutex);
    ++pending.running;
  }
  try {
    std::thread(store_new_key_pair, pair).detach();
  } catch (const std::system_error& e) {
    key_pair_store_ended();
    // The pair is still handed out and kept; the next start that finds none makes a new one.
    KVT_WARN("Failed to start the key pair store: {}", e.what());
  }
}

}  // namespace

// The password and the key pair are left out, because load_config writes this text to the log. The
// tripled braces in the format print one literal pair around the list of confirmed keys.
std::string config_debug_form(const Config& c) {
  std::string confirmed;
  for (const auto& [k, v] : c.keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += utf8::debug_quoted(k) + ": " + (v ? "true" : "false");
  }
  return fmt::format("Config {{ id: {}, enc_id: {}, salt: {}, key_confirmed: {}, keys_confirmed: {{{}}} }}",
                     utf8::debug_quoted(c.id), utf8::debug_quoted(c.enc_id),
                     utf8::debug_quoted(c.salt), c.key_confirmed, confirmed);
}

std::optional<std::string> config_to_toml(const Config& c) {
  TomlText doc;
  // The plain id is not written at all; store_config has already put it into `enc_id`. The map
  // comes last because it opens a table.
  doc.string("enc_id", c.enc_id)
      .string("password", c.password)
      .string("salt", c.salt)
      .integer_arrays("key_pair", {as_numbers(c.key_pair.first), as_numbers(c.key_pair.second)})
      .boolean("key_confirmed", c.key_confirmed)
      .bool_table("keys_confirmed", c.keys_confirmed);
  return doc.finish();
}

// Works on a copy, so the record in memory keeps the clear id and password. `enc_id` is rebuilt
// from `id` at each store and whatever it held before is ignored, so a change of id must be made
// in `id`.
void store_config(const Config& config) {
  Config stored = config;
  stored.password = password_security::encrypt_or_original(stored.password, secret_max_len);
  stored.enc_id = password_security::encrypt_or_original(stored.id, secret_max_len);
  stored.id.clear();
  store_config_file("", [&] { return config_to_toml(stored); });
}

namespace {

void trace_loaded(const Config& c) {
  if (log::level_passes(log::Level::Trace)) KVT_TRACE("{}", config_debug_form(c));
}

// The main file as stored; none when it could not be read.
std::optional<Config> read_main_file() {
  auto loaded = load_record<Config>("", config_layout(), read_config_toml);
  if (!loaded) return std::nullopt;
  trace_loaded(*loaded);
  return std::move(*loaded);
}

// The build of `shared_config`; none, with nothing generated or stored, when the file could not
// be read: the settings in it are not lost, only out of reach for now.
std::optional<Config> build_config() {
  auto loaded = load_record_to_keep<Config>("", config_layout(), read_config_toml);
  if (!loaded) return std::nullopt;
  Config c = std::move(*loaded);
  trace_loaded(c);
  auto password = password_security::decrypt_or_original(c.password);
  c.password = std::move(password.value);
  const bool password_was_plain = password.should_store;

  auto id = password_security::decrypt_or_original(c.enc_id);
  if (id.decrypted) {
    c.id = std::move(id.value);
    if (password_was_plain) store_config(c);
    return c;
  }
  if (c.enc_id.empty() && !c.id.empty() && !password_security::decrypt_or_original(c.id).decrypted) {
    store_config(c);  // a plain id moves into `enc_id`
    return c;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto fresh = generate_id()) {
      c.id = std::move(*fresh);
      store_config(c);
      return c;
    }
    KVT_ERROR("Failed to generate new id");
  }
  if (password_was_plain) store_config(c);
  return c;
}

}  // namespace

Config load_config() { return read_main_file().value_or(Config{}); }

Config init_config() { return build_config().value_or(Config{}); }

detail::LazyRecord<Config>& detail::main_record() {
  // Never destroyed: detached threads (the key-pair store, the probes) may still use it while
  // the process exits and runs its static destructors.
  static auto& record = *new detail::LazyRecord<Config>(build_config);
  return record;
}

SharedRecord<Config>& shared_config() { return detail::main_record().get(); }

void forget_records_for_testing() {
  {
    auto& pending = pending_key_pair_stores();
    std::unique_lock lock(pending.mutex);
    pending.done.wait(lock, [&] { return pending.running == 0; });
  }
  detail::main_record().forget();
  detail::config2_record().forget();
  detail::local_record().forget();
  {
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    cache.pair.reset();
  }
  detail::forget_trusted_devices();
  detail::forget_temporary_password();
  detail::release_held_files();
}

Config config_snapshot() {
  auto& shared = shared_config();
  std::shared_lock lock(shared.mutex);
  return shared.value;
}

bool replace_config(Config config) {
  auto& shared = shared_config();
  std::unique_lock lock(shared.mutex);
  if (shared.value == config) return false;
  shared.value = std::move(config);
  // Stored while the exclusive lock is held, so that the file cannot end up with an older record
  // than memory.
  store_config(shared.value);
  return true;
}

// --- Key pair ------------------------------------------------------------------------------------

KeyPair get_key_pair() {
  auto& cache = key_pair_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.pair) return *cache.pair;

  // A file that could not be read may hold the pair: none is made, nothing is kept, and the
  // next call reads again.
  std::optional<Config> stored = read_main_file();
  if (!stored) return {};
  Config c = std::move(*stored);
  if (c.key_pair.first.empty()) {
    KVT_INFO("Generated new keypair for id: {}", c.id);
    if (sodium_init() < 0) kvt_common::fatal("libsodium could not be initialised");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    c.key_pair = {Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
    sodium_memzero(sk, sizeof sk);
    start_key_pair_store(c.key_pair);
  }
  cache.pair = c.key_pair;
  return *cache.pair;
}

// --- Device id -----------------------------------------------------------------------------------

std::optional<std::string> mac_based_id() {
  auto addresses = platform::hardware_addresses();
  if (!addresses) return std::nullopt;
  for (const auto& m : *addresses) {
    // Interfaces without a real hardware address report zeros and would give the same id on many
    // devices.
    if (std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; })) continue;
    // The id is made from the low 29 bits of the address, so it is at most 536870911, nine digits.
    // For 02:00:5E:10:20:30 the mask turns 0x5E into 0x1E, giving 0x1E102030 and the id
    // "504373296".
    std::uint32_t n = (static_cast<std::uint32_t>(m[2] & 0x1F) << 24) |
                      (static_cast<std::uint32_t>(m[3]) << 16) |
                      (static_cast<std::uint32_t>(m[4]) << 8) | m[5];
    return std::to_string(n);
  }
  return std::nullopt;
}

std::optional<std::string> generate_id() {
  if (builtin_settings().holds("allow-hostname-as-id", "Y")) {
    auto host = platform::host_name();
    if (host) {
      std::string id = *host;
      // Spaces become hyphens, so "my pc" gives the id "my-pc".
      std::replace(id.begin(), id.end(), ' ', '-');
      return id;
    }
    KVT_WARN("Failed to get hostname, \"{}\", fallback to auto id", host.error().message);
  }
  return mac_based_id();
}

std::string get_id() {
  {
    // The shared lock ends with this scope, before set_id takes the same mutex exclusively;
    // holding it longer would deadlock.
    auto& shared = shared_config();
    std::shared_lock lock(shared.mutex);
    if (!shared.value.id.empty()) return shared.value.id;
  }
  auto fresh = generate_id();
  if (!fresh) return {};
  set_id(*fresh);
  return *fresh;
}

void set_id(std::string_view id) {
  auto& shared = shared_config();
  std::unique_lock lock(shared.mutex);
  // An unchanged id causes no file write.
  if (shared.value.id == id) return;
  shared.value.id = std::string(id);
  store_config(shared.value);
}

bool get_key_confirmed() {
  auto& shared = shared_config();
  std::shared_lock lock(shared.mutex);
  return shared.value.key_confirmed;
}

void set_key_confirmed(bool confirmed) {
  auto& shared = shared_config();
  std::unique_lock lock(shared.mutex);
  if (shared.value.key_confirmed == confirmed) return;
  shared.value.key_confirmed = confirmed;
  // Withdrawing the confirmation also forgets the confirmations of the single keys; giving it
  // leaves them as they are.
  if (!confirmed) shared.value.keys_confirmed.clear();
  store_config(shared.value);
}

}  // namespace kvt_common::config
