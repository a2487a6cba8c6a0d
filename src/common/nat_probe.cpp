#include "common/nat_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/probe_runtime.hpp"
#include "kvt_common/net/address.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/net/connector.hpp"
#include "kvt_common/log/log.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common");

namespace asio = boost::asio;
namespace config = kvt_common::config;
namespace rv = kvt_common::rendezvous;
using asio::awaitable;
using kvt_common::Result;
using kvt_common::stream::TransportStream;

namespace {

std::atomic<bool> probe_running{false};

// Clears the flag on every way out of a thread that set it.
struct RunningFlag {
  ~RunningFlag() { probe_running.store(false); }
};

std::string_view nat_type_name(config::NatType type) {
  switch (type) {
    case config::NatType::UNKNOWN_NAT:
      return "UNKNOWN_NAT";
    case config::NatType::ASYMMETRIC:
      return "ASYMMETRIC";
    case config::NatType::SYMMETRIC:
      return "SYMMETRIC";
  }
  return "UNKNOWN_NAT";
}

// A fraction of `digits` decimal places with its trailing zeros dropped ("" when it is zero).
std::string fraction_text(std::uint64_t value, int digits) {
  if (value == 0) return {};
  std::string text = fmt::format(".{:0{}}", value, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

// A duration as a number with its unit: "1.5s", "12.003ms", "850µs", "40ns".
std::string duration_text(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  if (ns >= 1'000'000'000)
    return fmt::format("{}{}s", ns / 1'000'000'000, fraction_text(ns % 1'000'000'000, 9));
  if (ns >= 1'000'000)
    return fmt::format("{}{}ms", ns / 1'000'000, fraction_text(ns % 1'000'000, 6));
  if (ns >= 1'000) return fmt::format("{}{}µs", ns / 1'000, fraction_text(ns % 1'000, 3));
  return fmt::format("{}ns", ns);
}

bool proxy_or_websocket_in_use() {
  return config::get_socks().has_value() || config::get_option("allow-websocket") == "Y";
}

}  // namespace

bool nat_probe_running() noexcept { return probe_running.load(); }

std::int64_t next_nat_probe_wait(std::int64_t wait) noexcept {
  const std::int64_t next = 2 * wait + 1;
  return next < nat_probe_longest_wait ? next : nat_probe_longest_wait;
}

namespace {

struct RefreshSlot {
  std::mutex mutex;
  ProxySettingsRefresh refresh;
};

RefreshSlot& refresh_slot() {
  static RefreshSlot& slot = *new RefreshSlot;
  return slot;
}

ProxySettingsRefresh proxy_settings_refresh() {
  auto& slot = refresh_slot();
  std::lock_guard lock(slot.mutex);
  return slot.refresh;
}

}  // namespace

void set_proxy_settings_refresh(ProxySettingsRefresh refresh) {
  auto& slot = refresh_slot();
  std::lock_guard lock(slot.mutex);
  slot.refresh = std::move(refresh);
}

void nat_probe_thread() { nat_probe_thread_with_wait_unit(std::chrono::seconds(1)); }

void nat_probe_thread_with_wait_unit(std::chrono::milliseconds wait_unit) {
  if (probe_running.exchange(true)) return;  // another probe is at work
  RunningFlag clear_on_exit;
  try {
    // Brings the main process's proxy and WebSocket settings into the local configuration;
    // whatever it gives, the local settings decide below.
    if (ProxySettingsRefresh refresh = proxy_settings_refresh()) run_on_new_runtime(refresh());
    if (proxy_or_websocket_in_use()) {
      config::set_nat_type(static_cast<std::int32_t>(config::NatType::SYMMETRIC));
      return;
    }
    std::int64_t wait = 0;
    for (;;) {
      Result<bool> measured = run_on_new_runtime(probe_nat_type());
      if (!measured) {
        KVT_ERROR("test nat: {}", measured.error().text());
      } else if (*measured) {
        return;
      }
      if (config::get_nat_type() != 0) return;
      wait = next_nat_probe_wait(wait);
      std::this_thread::sleep_for(wait_unit * wait);
    }
  } catch (const RuntimeBuildFailure&) {
    // Reported where it happened; this thread's work ends.
  }
}

awaitable<std::optional<rv::RendezvousEnvelope>> read_envelope_reply(
    TransportStream& stream, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t limit = timeout_ms.value_or(nat_probe_timeout_ms);
  for (int read = 0; read < 2; ++read) {
    Result<std::optional<kvt_common::stream::Bytes>> frame =
        co_await kvt_common::stream::next_with_timeout(stream, limit);
    if (!frame || !*frame) co_return std::nullopt;
    Result<rv::RendezvousEnvelope> envelope = rv::parse_envelope(**frame);
    if (!envelope) co_return std::nullopt;
    if (envelope->get_body<25>() != nullptr) continue;
    co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

namespace {

// One connection of the measurement: the request out, the port the server saw back (0 when the
// reply gave none). None when no reply came.
awaitable<Result<std::optional<std::int32_t>>> ask_observed_port(
    const std::string& target, std::optional<kvt_common::connector::Endpoint>& local,
    const rv::RendezvousEnvelope& request) {
  Result<TransportStream> stream =
      co_await kvt_common::connector::open_tcp_transport(target, local, nat_probe_timeout_ms);
  if (!stream) co_return stream.error();
  if (!local) {
    local = kvt_common::stream::local_addr(*stream);
    config::set_option("local-ip-addr", local->address().to_string());
  }
  if (Result<void> sent = co_await kvt_common::stream::send_envelope(*stream, request); !sent)
    co_return sent.error();
  std::optional<rv::RendezvousEnvelope> reply = co_await read_envelope_reply(*stream, {});
  if (!reply) co_return std::optional<std::int32_t>();
  std::int32_t port = 0;
  if (const rv::NatProbeReply* nat = reply->get_body<rv::nat_probe_reply_field>()) {
    KVT_DEBUG("Got nat response from {}: port={}", target, nat->port);
    port = nat->port;
    if (nat->server_update) {
      config::set_option("rendezvous-servers", fmt::format("{}", fmt::join(nat->server_update->servers, ",")));
      config::set_serial(nat->server_update->serial);
    }
  }
  co_return std::optional<std::int32_t>(port);
}

}  // namespace

awaitable<Result<bool>> probe_nat_type() {
  KVT_INFO("Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string first = config::get_rendezvous_server();
  const std::string second = kvt_common::offset_port(first, -1);

  rv::RendezvousEnvelope request;
  request.set_body<rv::nat_probe_request_field>().serial = config::get_serial();

  // The second connection starts from the local address of the first; each stream is closed
  // before the next step.
  std::optional<kvt_common::connector::Endpoint> local;
  Result<std::optional<std::int32_t>> p0 = co_await ask_observed_port(first, local, request);
  if (!p0) co_return p0.error();
  // Without a reply on the first connection the second target is not tried.
  if (!*p0) co_return false;
  Result<std::optional<std::int32_t>> p1 = co_await ask_observed_port(second, local, request);
  if (!p1) co_return p1.error();

  const std::int32_t port0 = **p0;
  const std::int32_t port1 = p1->value_or(0);
  if (port0 <= 0 || port1 <= 0) co_return false;
  const config::NatType type =
      port0 == port1 ? config::NatType::ASYMMETRIC : config::NatType::SYMMETRIC;
  config::set_nat_type(static_cast<std::int32_t>(type));
  KVT_INFO("Tested nat type: {} in {}", nat_type_name(type),
           duration_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

}  // namespace libtovarind::common
