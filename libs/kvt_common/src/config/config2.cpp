// The secondary configuration record and its file.
#include <mutex>

#include "config_toml.hpp"
#include "config_records_lazy.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/config/password_security.hpp"

namespace kvt_common::config {

KVT_LOG_TARGET("kvt_common::config");

namespace {

constexpr std::size_t secret_max_len = 128;

// A missing key and a value of another type both read as the empty string, so neither rejects the
// document.
std::string string_or_empty(const toml::node* node) {
  if (node)
    if (const auto* s = node->as_string()) return s->get();
  return {};
}

// The proxy field is read strictly: a scalar of the wrong kind, or an array of more than three
// elements, rejects the whole document instead of giving the default.
bool read_socks(const toml::node& node, std::optional<Socks5Server>& out, std::string& why) {
  if (const auto* t = node.as_table()) {
    out = Socks5Server{string_or_empty(t->get("proxy")), string_or_empty(t->get("username")),
                       string_or_empty(t->get("password"))};
    return true;
  }
  if (const auto* a = node.as_array()) {
    if (a->size() > 3) {
      why = "invalid length for `socks`, expected at most 3 elements";
      return false;
    }
    Socks5Server s;
    std::string* fields[] = {&s.proxy, &s.username, &s.password};
    // Elements are taken by position: proxy, username, password. An array of two leaves the
    // password empty, and an element that is no string becomes empty too.
    for (std::size_t i = 0; i < a->size(); ++i) *fields[i] = string_or_empty(a->get(i));
    out = s;
    return true;
  }
  // A date or time is accepted as a record with no fields set: the proxy is then present but
  // empty, whereas a number or a string is rejected below.
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    out = Socks5Server{};
    return true;
  }
  why = "invalid type for `socks`, expected a table";
  return false;
}

// Lists the keys of this file and which of them are tables, for the step that prepares the text
// before parsing. Allocated once and not freed, so the reference stays valid while the process
// exits.
const TomlLayout& config2_layout() {
  static const TomlLayout& layout = *new const TomlLayout{{{"rendezvous_server"},
                                  {"nat_type"},
                                  {"serial"},
                                  {"unlock_pin"},
                                  {"trusted_devices"},
                                  {"socks", TomlFieldKind::Record, {"proxy", "username", "password"}},
                                  {"options", TomlFieldKind::Map}}};
  return layout;
}

// Only the proxy field can reject the document, and it then leaves the reason in `why`.
bool read_config2_toml(const toml::table& t, Config2& c, std::string& why) {
  c.rendezvous_server = read_text(t, "rendezvous_server");
  c.nat_type = read_i32(t, "nat_type");
  c.serial = read_i32(t, "serial");
  c.unlock_pin = read_text(t, "unlock_pin");
  c.trusted_devices = read_text(t, "trusted_devices");
  if (const toml::node* socks = t.get("socks"))
    if (!read_socks(*socks, c.socks, why)) return false;
  c.options = read_text_map(t, "options");
  return true;
}

}  // namespace

std::optional<std::string> config2_to_toml(const Config2& c) {
  TomlText doc;
  doc.string("rendezvous_server", c.rendezvous_server)
      .integer("nat_type", c.nat_type)
      .integer("serial", c.serial)
      .string("unlock_pin", c.unlock_pin)
      .string("trusted_devices", c.trusted_devices);
  // In TOML a key after a table header belongs to that table, so the plain values above must be
  // written before this table and the options.
  if (c.socks) {
    doc.table("socks")
        .string("proxy", c.socks->proxy)
        .string("username", c.socks->username)
        .string("password", c.socks->password);
  }
  doc.string_table("options", c.options);
  return doc.finish();
}

// Encrypts a copy, so the caller's record keeps its clear values and only the file holds the
// encrypted ones.
void store_config2(const Config2& config) {
  Config2 stored = config;
  if (stored.socks)
    stored.socks->password =
        password_security::encrypt_or_original(stored.socks->password, secret_max_len);
  stored.unlock_pin = password_security::encrypt_or_original(stored.unlock_pin, secret_max_len);
  store_config_file("2", [&] { return config2_to_toml(stored); });
}

namespace {

// The build of `shared_config2`; none, with nothing stored, when the file could not be read.
std::optional<Config2> build_config2() {
  auto loaded = load_record_to_keep<Config2>("2", config2_layout(), read_config2_toml);
  if (!loaded) return std::nullopt;
  Config2 c = std::move(*loaded);
  bool store = false;
  if (c.socks) {
    auto pw = password_security::decrypt_or_original(c.socks->password);
    c.socks->password = std::move(pw.value);
    store |= pw.should_store;
  }
  auto pin = password_security::decrypt_or_original(c.unlock_pin);
  c.unlock_pin = std::move(pin.value);
  store |= pin.should_store;
  if (store) store_config2(c);
  return c;
}

}  // namespace

Config2 init_config2() { return build_config2().value_or(Config2{}); }

detail::LazyRecord<Config2>& detail::config2_record() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto& record = *new detail::LazyRecord<Config2>([]() -> std::optional<Config2> {
    auto built = build_config2();
    // The trusted-device list may have been set while the record held defaults; the file's
    // list is the one to read.
    if (built) detail::forget_trusted_devices();
    return built;
  });
  return record;
}

SharedRecord<Config2>& shared_config2() { return detail::config2_record().get(); }

// Returns a copy made under the shared lock, so the caller can use it without holding any lock.
Config2 config2_snapshot() {
  auto& shared = shared_config2();
  std::shared_lock lock(shared.mutex);
  return shared.value;
}

// Returns false, without touching the file, when the new record equals the current one. The
// exclusive lock is held during the write, so files are written in the same order as the record in
// memory changes.
bool replace_config2(Config2 config) {
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (shared.value == config) return false;
  shared.value = std::move(config);
  store_config2(shared.value);
  return true;
}

}  // namespace kvt_common::config
