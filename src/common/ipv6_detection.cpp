/*
 * Looks for an IPv6 address of this machine in two ways and keeps the latest find in a
 * mutex-guarded state. A detection passes the time gate, stamps its start, stores the source
 * address the system's routing picks if that is global, and then spawns a race of three STUN
 * queries whose first success overwrites it. When a step fails, the stored address stays as it
 * was. The thread body runs all of this on one io_context, where each blocking name lookup holds
 * up the other work.
 */
#include "common/ipv6_detection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/build_settings.hpp"
#include "kvt_common/log/log.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common");

namespace asio = boost::asio;
using asio::ip::udp;
using kvt_common::Error;
using kvt_common::Result;
using Found = std::pair<std::string, udp::endpoint>;

namespace {

// "host:port" or "[v6]:port" split into host and port; none when either part is missing or an
// IPv6 literal has no brackets (so that no piece of one is looked up as a name).
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test guards the index after the bracket, so "[::1]" is refused. In "[::1]:3478" the
    // bracket is at 4, which gives host "::1" and a port text starting at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The first colon splits, so a bare "2001:db8::1" becomes host "2001" and port "db8::1", which
    // the digit test below refuses.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Only digits are checked, not the range: "99999" passes here and is left to the resolver.
  // Service names are refused.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{std::move(host), std::move(port)};
}

// The first IPv6 address the system resolver gives for a server text. The lookup blocks the
// calling thread.
Result<udp::endpoint> resolve_ipv6(const asio::any_io_executor& executor, const std::string& server) {
  const auto parts = split_host_port(server);
  if (!parts) return Error::invalid_input(fmt::format("invalid STUN server address: {}", server));
  udp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto results = resolver.resolve(parts->first, parts->second, ec);
  if (ec) return kvt_common::error_from_asio(ec);
  // Results are taken in resolver order; a name with IPv4 addresses only falls through to the
  // error.
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v6()) return entry.endpoint();
  return Error::other(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
}

// A UDP socket on the IPv6 unspecified address, port 0.
Result<void> open_bound(udp::socket& socket) {
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  // Binding is skipped after a failed open, so ec still holds the first error.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) return kvt_common::error_from_asio(ec);
  return {};
}

// The local IPv6 address the system would use towards the first STUN server, when it is global.
Result<std::optional<udp::endpoint>> local_global_address(const asio::any_io_executor& executor,
                                                          const std::string& server) {
  udp::socket socket(executor);
  // Opening the socket first means that a machine unable to open one fails before the blocking
  // lookup.
  if (auto opened = open_bound(socket); !opened) return opened.error();
  auto target = resolve_ipv6(executor, server);
  if (!target) return target.error();
  boost::system::error_code ec;
  socket.connect(*target, ec);  // chooses the route and source address; sends nothing
  if (ec) return kvt_common::error_from_asio(ec);
  udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return kvt_common::error_from_asio(ec);
  // A link-local address such as fe80::1 gives an empty optional, not an error, so the caller
  // stores nothing and logs no warning.
  if (!is_global_unicast(local.address())) return std::optional<udp::endpoint>();
  local.port(0);
  return std::optional<udp::endpoint>(local);
}

// Ends the race of the three queries at the first one that found an address.
struct FirstAnswer {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const Result<Found>& result) const {
    // A failed query cancels nothing and the others run on. After a success the group still waits
    // for the cancelled queries to complete before it resumes its caller.
    return !thrown && result.has_value() ? asio::cancellation_type::all
                                         : asio::cancellation_type::none;
  }
};

}  // namespace

PublicIpv6Snapshot PublicIpv6State::snapshot() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool PublicIpv6State::due(Ipv6Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!value_.last_check) return true;
  // With a last start at 100 s, 159 s is refused (59 s passed) and 160 s is accepted.
  return now >= *value_.last_check && now - *value_.last_check >= ipv6_detection_interval;
}

void PublicIpv6State::set_last_check(Ipv6Clock::time_point when) {
  std::lock_guard lock(mutex_);
  value_.last_check = when;
}

void PublicIpv6State::forget_for_testing() {
  std::lock_guard lock(mutex_);
  value_ = {};
}

void PublicIpv6State::set_address(udp::endpoint address) {
  address.port(0);
  std::lock_guard lock(mutex_);
  value_.address = address;
}

PublicIpv6State& public_ipv6_state() {
  static PublicIpv6State state;
  return state;
}

std::optional<udp::endpoint> public_ipv6_address() { return public_ipv6_state().snapshot().address; }

bool is_global_unicast(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  // The mask keeps the top three bits, which must be 001, so the first byte lies in 0x20 to 0x3f.
  // 2001:: passes; fe80:: gives 0xe0 and fails.
  return !v6.is_unspecified() && !v6.is_loopback() && bytes[0] != 0xff && (bytes[0] & 0xe0) == 0x20;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Ipv6DetectionSettings default_ipv6_detection_settings() {
  const auto servers = kvt_common::build_settings::stun_servers();
  Ipv6DetectionSettings settings;
  // The list must hold no more servers than the array's three slots. A slot left empty makes its
  // query fail as an invalid address.
  for (std::size_t i = 0; i < servers.size(); ++i) settings.stun_servers[i] = std::string(servers[i]);
  settings.now = [] { return Ipv6Clock::now(); };
  settings.state = &public_ipv6_state();
  return settings;
}

void ipv6_check_thread() { ipv6_check_thread(default_ipv6_detection_settings()); }

void ipv6_check_thread(Ipv6DetectionSettings settings) {
  // The optional lets construction failure be caught here while the runtime outlives the try
  // block.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    // Only this thread ends.
    std::fputs("thread panicked: Failed building the Runtime\n", stderr);
    return;
  }
  // The handler receives and drops any exception from the detection, which therefore does not come
  // out of run().
  asio::co_spawn(*runtime, detect_public_ipv6(std::move(settings)), [](std::exception_ptr, bool) {});
  // Returns when the detection and the query task it spawned have ended.
  runtime->run();
}

asio::awaitable<bool> detect_public_ipv6(Ipv6DetectionSettings settings) {
  PublicIpv6State& state = settings.state != nullptr ? *settings.state : public_ipv6_state();
  if (!settings.now) settings.now = [] { return Ipv6Clock::now(); };
  if (!state.due(settings.now())) co_return false;
  // Stamped before the work starts, so a detection that fails also holds off the next one for the
  // full interval.
  state.set_last_check(settings.now());

  const auto executor = co_await asio::this_coro::executor;
  auto local = local_global_address(executor, settings.stun_servers[0]);
  // Neither a failure nor a non-global address ends the detection; the STUN queries follow in each
  // case.
  if (!local) {
    KVT_WARN("Failed to bind IPv6 socket: {}", local.error().text());
  } else if (local->has_value()) {
    state.set_address(**local);
    KVT_DEBUG("Found public IPv6 address locally: {}", endpoint_text(**local));
  }

  // Hands the spawned task the state chosen above, so both halves of a detection write to the same
  // object, which must outlive that task.
  settings.state = &state;
  // The task is not awaited: true means that a detection started, not that an address was found.
  asio::co_spawn(executor, query_stun_servers(std::move(settings)), [](std::exception_ptr) {});
  co_return true;
}

asio::awaitable<void> query_stun_servers(Ipv6DetectionSettings settings) {
  PublicIpv6State& state = settings.state != nullptr ? *settings.state : public_ipv6_state();
  const auto executor = co_await asio::this_coro::executor;
  const auto& s = settings.stun_servers;
  // The deferred operations start together when the group is awaited, and order lists their
  // indices as they completed. On a single-threaded executor the blocking lookups still run one
  // after another; only the STUN exchanges overlap.
  auto [order, thrown0, result0, thrown1, result1, thrown2, result2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, query_stun_server(s[0], settings.query), asio::deferred),
          asio::co_spawn(executor, query_stun_server(s[1], settings.query), asio::deferred),
          asio::co_spawn(executor, query_stun_server(s[2], settings.query), asio::deferred))
          .async_wait(FirstAnswer{}, asio::use_awaitable);
  const std::exception_ptr thrown[3] = {thrown0, thrown1, thrown2};
  const Result<Found>* results[3] = {&result0, &result1, &result2};

  // Completion order decides, not list order. With order {2, 0, 1}, a failed server 2 is passed
  // over and a successful server 0 supplies the address, even if server 1 also succeeded.
  for (std::size_t i : order) {
    if (thrown[i] || !results[i]->has_value()) continue;
    auto [server, address] = **results[i];
    address.port(0);
    state.set_address(address);
    KVT_DEBUG("Found public IPv6 address via STUN server {}: {}", server, endpoint_text(address));
    co_return;
  }
  // All failed: the last one to end has the say.
  const std::size_t last = order[2];
  // A query that threw has no error value to read, so a fixed text stands for it. With order {1,
  // 0, 2}, the reason logged is that of server 2.
  const std::string why = thrown[last] ? std::string("STUN query failed") : results[last]->error().text();
  KVT_ERROR("Failed to get public IPv6 address: {}", why);
}

asio::awaitable<Result<Found>> query_stun_server(std::string server, StunQuerySettings query) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);  // closed however this ends
  if (auto opened = open_bound(socket); !opened) co_return opened.error();
  auto target = resolve_ipv6(executor, server);
  if (!target) co_return target.error();
  auto mapped = co_await stun_binding_query(socket, *target, query);
  if (!mapped) co_return mapped.error();
  // An IPv4 answer counts as a failure, so it cannot win the race and cancel the other queries.
  if (!mapped->address().is_v6())
    co_return Error::other(
        fmt::format("STUN server returned non-IPv6 address: {}", endpoint_text(*mapped)));
  // The mapped port is still set here; query_stun_servers clears it before storing and logging.
  co_return Found{std::move(server), *mapped};
}

}  // namespace libtovarind::common
