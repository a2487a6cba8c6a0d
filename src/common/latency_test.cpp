#include "common/latency_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/probe_runtime.hpp"
#include "kvt_common/net/address.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/net/connector.hpp"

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

namespace {

// Opens and closes one connection; the microseconds it took, -1 when none opened.
awaitable<std::int64_t> time_connection(const std::string& server) {
  const auto start = std::chrono::steady_clock::now();
  const std::string address =
      kvt_common::address_with_port(server, kvt_common::default_rendezvous_port);
  auto stream = co_await kvt_common::connector::open_transport(address, latency_test_timeout_ms);
  if (!stream) co_return -1;
  { kvt_common::stream::TransportStream closing = std::move(*stream); }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 0);
}

void notify_observer(const std::string& server, std::int64_t latency) {
  if (detail::LatencyObserver observer = latency_observer.load()) observer(server, latency);
}

// Records the results of one test on a thread of its own, in the order they come in. Recording
// writes the configuration file whenever the fastest server changes, and that blocking work
// would otherwise sit on the one thread every connection of the test is timed on, and enter the
// times of the others. Results that arrive while a write is going on are recorded together, so
// the file is written once for them, with the fastest of all.
class Recorder {
 public:
  Recorder() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: each result is recorded where it arrives.
    }
  }
  ~Recorder() { finish(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(std::string server, std::int64_t latency) {
    if (!thread_.joinable()) {
      config::update_server_latency(server, latency);
      notify_observer(server, latency);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queued_.push_back({std::move(server), latency});
    }
    wake_.notify_one();
  }

  // Returns once everything added has been recorded.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<config::ServerLatency> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return finishing_ || !queued_.empty(); });
        if (queued_.empty()) return;
        batch.swap(queued_);
      }
      config::update_server_latencies(batch);
      for (const auto& m : batch) notify_observer(m.server, m.latency);
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<config::ServerLatency> queued_;
  bool finishing_ = false;
  std::thread thread_;
};

awaitable<void> measure_recorded_by(std::string server, Recorder& recorder) {
  const std::int64_t latency = co_await time_connection(server);
  recorder.add(std::move(server), latency);
}

}  // namespace

awaitable<void> test_server_latencies() {
  const std::vector<std::string> servers = config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  const auto ex = co_await asio::this_coro::executor;
  Recorder recorder;
  using Task =
      decltype(asio::co_spawn(ex, measure_recorded_by(std::string(), recorder), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(servers.size());
  for (const std::string& server : servers)
    tasks.push_back(asio::co_spawn(ex, measure_recorded_by(server, recorder), asio::deferred));
  // All at once; what each task ended with (an exception included) is of no interest here.
  (void)co_await asio::experimental::make_parallel_group(std::move(tasks))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  recorder.finish();
  config::clear_server_latencies();
}

awaitable<void> measure_server_latency(std::string server) {
  const std::int64_t latency = co_await time_connection(server);
  config::update_server_latency(server, latency);
  notify_observer(server, latency);
}

}  // namespace libtovarind::common
