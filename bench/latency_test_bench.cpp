// One rendezvous-server latency test of 64 servers listening on 127.0.0.1: the whole test's wall
// time against the slowest single connection's time in the same run. The servers are measured
// together, so the whole test should last about as long as its slowest connection; the ratio
// (whole / slowest) is the figure to watch, with 1.5 as the target.
//
// The servers accept and close every connection on a thread of their own.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/latency_test.hpp"
#include "common/probe_runtime.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/paths.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
using asio::ip::tcp;

namespace {

constexpr int kServers = 64;

class LoopbackServers {
 public:
  explicit LoopbackServers(int count) {
    for (int i = 0; i < count; ++i) {
      auto& a = acceptors_.emplace_back(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      a.listen(256);
      asio::co_spawn(ctx_, serve(a), asio::detached);
    }
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~LoopbackServers() {
    ctx_.stop();
    thread_.join();
  }
  std::string list() const {
    std::string out;
    for (const auto& a : acceptors_) {
      if (!out.empty()) out += ',';
      out += "127.0.0.1:" + std::to_string(a.local_endpoint().port());
    }
    return out;
  }

 private:
  static asio::awaitable<void> serve(tcp::acceptor& a) {
    for (;;) {
      auto [ec, socket] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Dropped at once: closed.
    }
  }

  asio::io_context ctx_{1};
  std::deque<tcp::acceptor> acceptors_;
  std::thread thread_;
};

std::atomic<std::int64_t> slowest_us{0};
std::atomic<int> reachable{0};
// When the first and the last reachable server were recorded in the current run.
std::chrono::steady_clock::time_point first_recorded, last_recorded;

void note_latency(std::string_view, std::int64_t latency) {
  if (latency > 0) ++reachable;
  const auto now = std::chrono::steady_clock::now();
  if (reachable == 1) first_recorded = now;
  last_recorded = now;
  std::int64_t seen = slowest_us.load();
  while (latency > seen && !slowest_us.compare_exchange_weak(seen, latency)) {
  }
}

void BM_LatencyTestOf64Servers(benchmark::State& state) {
  char home[] = "/tmp/kvt-latency-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) {
    state.SkipWithError("no temporary home");
    return;
  }
  ::setenv("HOME", home, 1);
  cfg::set_app_name("TovarindLatencyBench");
  LoopbackServers servers(kServers);
  cfg::set_serial(4);
  cfg::set_option("rendezvous-servers", servers.list());
  if (cfg::get_rendezvous_servers().size() != static_cast<std::size_t>(kServers)) {
    state.SkipWithError("the server list did not take");
    return;
  }
  libtovarind::common::detail::set_latency_observer(note_latency);

  double whole_total = 0, slowest_total = 0, worst_ratio = 0, first_total = 0, last_total = 0;
  for (auto _ : state) {
    slowest_us = 0;
    reachable = 0;
    const auto start = std::chrono::steady_clock::now();
    libtovarind::common::run_on_new_runtime(libtovarind::common::test_server_latencies());
    const double whole =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(whole / 1e6);
    if (reachable != kServers) {
      state.SkipWithError("a loopback server was not reached");
      break;
    }
    const double slowest = static_cast<double>(slowest_us.load());
    first_total += std::chrono::duration<double, std::micro>(first_recorded - start).count();
    last_total += std::chrono::duration<double, std::micro>(last_recorded - start).count();
    whole_total += whole;
    slowest_total += slowest;
    worst_ratio = std::max(worst_ratio, whole / std::max(slowest, 1.0));
  }
  libtovarind::common::detail::set_latency_observer(nullptr);
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["whole_us"] = whole_total / n;
    state.counters["slowest_connection_us"] = slowest_total / n;
    state.counters["whole_per_slowest"] = whole_total / std::max(slowest_total, 1.0);
    state.counters["worst_run_ratio"] = worst_ratio;
    // Every connection is started before the first result comes in; what lies between the
    // first and the last result is the results' own work on the test's one thread.
    state.counters["first_recorded_us"] = first_total / n;
    state.counters["last_recorded_us"] = last_total / n;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_LatencyTestOf64Servers)->UseManualTime()->Unit(benchmark::kMicrosecond);
