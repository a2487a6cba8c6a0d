// Where the probes go: the rendezvous server choice, the server list, the serial and NAT type
// they report back, and the latency map of a running latency test.
#include <mutex>

#include <fmt/format.h>

#include "kvt_common/build_settings.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::config {

KVT_LOG_TARGET("kvt_common::config");

namespace {

// A text with its own lock, so the two in-memory servers can change without touching the stored
// record's mutex.
struct GuardedText {
  std::shared_mutex mutex;
  std::string value;
};

GuardedText& primary_server() {
  static GuardedText& text = *new GuardedText;
  return text;
}
GuardedText& secondary_server() {
  static GuardedText& text = *new GuardedText;
  return text;
}

// Returns a copy made under the lock, so no caller keeps a reference into the guarded text.
std::string read_text(GuardedText& t) {
  std::shared_lock lock(t.mutex);
  return t.value;
}
void write_text(GuardedText& t, std::string value) {
  std::unique_lock lock(t.mutex);
  t.value = std::move(value);
}

// Latest latency per server. Values are kept as reported, including zero and negative ones, which
// never win the choice in `update_server_latencies`.
struct Latencies {
  std::mutex mutex;
  std::map<std::string, std::int64_t> values;
};

Latencies& server_latencies() {
  static Latencies& map = *new Latencies;
  return map;
}

// The first non-empty of the servers that stand above the stored configuration.
std::string configured_server() {
  if (auto s = primary_rendezvous_server(); !s.empty()) return s;
  if (auto s = get_option("custom-rendezvous-server"); !s.empty()) return s;
  // May be empty too, which tells the callers to go on to their own fallbacks.
  return secondary_rendezvous_server();
}

// Entries come out in the map's key order, as in `{first: 20, second: 35}`, with each server name
// quoted.
std::string debug_form(const std::map<std::string, std::int64_t>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [server, latency] : map) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", utf8::debug_quoted(server), latency);
  }
  return out + "}";
}

}  // namespace

std::string default_rendezvous_server() { return std::string(build_settings::rendezvous_server()); }

std::string primary_rendezvous_server() { return read_text(primary_server()); }
void set_primary_rendezvous_server(std::string server) { write_text(primary_server(), std::move(server)); }
std::string secondary_rendezvous_server() { return read_text(secondary_server()); }
void set_secondary_rendezvous_server(std::string server) {
  write_text(secondary_server(), std::move(server));
}

// The result is never empty: a configured server stands alone, then comes the option's list, then
// the build's default. `get_rendezvous_server` relies on this when it takes the front element.
std::vector<std::string> get_rendezvous_servers() {
  if (auto s = configured_server(); !s.empty()) return {s};
  std::int32_t serial;
  {
    // The lock covers only this read, because `get_option` below locks the same mutex and a thread
    // must not lock it twice.
    auto& shared = shared_config2();
    std::shared_lock lock(shared.mutex);
    serial = shared.value.serial;
  }
  if (serial > 3) {
    std::vector<std::string> servers;
    std::string list = get_option("rendezvous-servers");
    std::size_t pos = 0;
    for (;;) {
      auto comma = list.find(',', pos);
      std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      // A part without a dot is dropped, which also removes empty parts; blanks are not trimmed.
      // The list "a.b,,local,c.d" gives "a.b" and "c.d".
      if (part.find('.') != std::string::npos) servers.push_back(std::move(part));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    if (!servers.empty()) return servers;
  }
  return {default_rendezvous_server()};
}

// The order is the configured server, then the one stored by the latency test, then the front of
// the server list.
std::string get_rendezvous_server() {
  std::string server = configured_server();
  if (server.empty()) {
    auto& shared = shared_config2();
    std::shared_lock lock(shared.mutex);
    server = shared.value.rendezvous_server;
  }
  if (server.empty()) server = get_rendezvous_servers().front();
  // Any colon counts as a port already given, so the suffix is added only to a name without one.
  if (server.find(':') == std::string::npos) server += rendezvous_port_suffix;
  return server;
}

std::int32_t get_nat_type() {
  auto& shared = shared_config2();
  std::shared_lock lock(shared.mutex);
  return shared.value.nat_type;
}

void set_nat_type(std::int32_t value) {
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (shared.value.nat_type == value) return;
  shared.value.nat_type = value;
  store_config2(shared.value);
}

std::int32_t get_serial() {
  auto& shared = shared_config2();
  std::shared_lock lock(shared.mutex);
  // Raises the answer only, not the stored value: 0 reads as 3 and 7 as 7.
  return std::max<std::int32_t>(shared.value.serial, 3);
}

void set_serial(std::int32_t value) {
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (shared.value.serial == value) return;
  shared.value.serial = value;
  store_config2(shared.value);
}

void update_server_latency(std::string_view server, std::int64_t latency) {
  const ServerLatency one{std::string(server), latency};
  update_server_latencies(std::span(&one, 1));
}

// Merges the new measurements into the map, then stores the fastest server of the whole map, not
// just of this batch. With latencies 40, 0 and 25 the third wins, since only positive values
// count; on a tie the first in key order stays.
void update_server_latencies(std::span<const ServerLatency> measured) {
  if (measured.empty()) return;
  auto& latencies = server_latencies();
  std::optional<std::string> best;
  {
    std::lock_guard lock(latencies.mutex);
    for (const ServerLatency& m : measured) latencies.values.insert_or_assign(m.server, m.latency);
    std::int64_t best_latency = 0;
    for (const auto& [s, l] : latencies.values) {
      if (l > 0 && (!best || l < best_latency)) {
        best = s;
        best_latency = l;
      }
    }
  }
  // With no positive latency at all, the server stored earlier is kept.
  if (!best) return;
  // The latency lock is released before this one is taken. The debug branch below nests them as
  // record first, latencies second, so nothing may take them in the reverse order.
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  if (shared.value.rendezvous_server == *best) return;
  // Checked first so that the map is locked and formatted only when the text will be logged.
  if (log::level_passes(log::Level::Debug)) {
    KVT_DEBUG("Update rendezvous_server in config to {}", *best);
    std::lock_guard map_lock(latencies.mutex);
    KVT_DEBUG("{}", debug_form(latencies.values));
  }
  shared.value.rendezvous_server = *best;
  store_config2(shared.value);
}

// Forgets the measurements only; the server already chosen stays in the secondary record.
void clear_server_latencies() {
  auto& latencies = server_latencies();
  std::lock_guard lock(latencies.mutex);
  latencies.values.clear();
}

std::int64_t max_server_latency() {
  auto& latencies = server_latencies();
  std::lock_guard lock(latencies.mutex);
  if (latencies.values.empty()) return 0;
  // Starting from a real entry instead of 0 lets a map of only negative values report a negative
  // maximum: -1 and -5 give -1.
  std::int64_t max = latencies.values.begin()->second;
  for (const auto& [s, l] : latencies.values) max = std::max(max, l);
  return max;
}

std::map<std::string, std::int64_t> server_latencies_snapshot() {
  auto& latencies = server_latencies();
  std::lock_guard lock(latencies.mutex);
  return latencies.values;
}

}  // namespace kvt_common::config
