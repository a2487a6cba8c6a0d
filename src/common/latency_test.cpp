#include "common/latency_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "common/probe_runtime.hpp"
#include "kvt_common/address.hpp"
#include "kvt_common/config.hpp"
#include "kvt_common/connector.hpp"

namespace libtovarind::common {

namespace asio = boost::asio;
namespace config = kvt_common::config;
using asio::awaitable;

namespace {
std::atomic<detail::LatencyObserver> latency_observer{nullptr};
}  // namespace

void detail::set_latency_observer(LatencyObserver observer) noexcept {
  latency_observer.store(observer);
}

void latency_test_thread() {
  try {
    run_on_new_runtime(test_server_latencies());
  } catch (const RuntimeBuildFailure&) {
    // Reported where it happened; nothing is measured.
  }
}

awaitable<void> test_server_latencies() {
  const std::vector<std::string> servers = config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  const auto ex = co_await asio::this_coro::executor;
  using Task = decltype(asio::co_spawn(ex, measure_server_latency(std::string()), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(servers.size());
  for (const std::string& server : servers)
    tasks.push_back(asio::co_spawn(ex, measure_server_latency(server), asio::deferred));
  // All at once; what each task ended with (an exception included) is of no interest here.
  (void)co_await asio::experimental::make_parallel_group(std::move(tasks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  config::clear_server_latencies();
}

awaitable<void> measure_server_latency(std::string server) {
  const auto start = std::chrono::steady_clock::now();
  const std::string address =
      kvt_common::address_with_port(server, kvt_common::default_rendezvous_port);
  std::int64_t latency = -1;
  {
    auto stream =
        co_await kvt_common::connector::open_transport(address, latency_test_timeout_ms);
    if (stream) {
      { kvt_common::stream::TransportStream closing = std::move(*stream); }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      latency = std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 0);
    }
  }
  config::update_server_latency(server, latency);
  if (detail::LatencyObserver observer = latency_observer.load()) observer(server, latency);
}

}  // namespace libtovarind::common
