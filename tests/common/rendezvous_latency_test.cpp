// The rendezvous-server latency test in this process, against servers on 127.0.0.1: a fast one,
// one whose connections take about a second (its accept queue is full until then), and a port
// where nothing listens. The table is watched from the test thread while the test runs.
#include "common/latency_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/probe_runtime.hpp"
#include "common/probes.hpp"
#include "kvt_common/config/config.hpp"
#include "support/peers.hpp"
#include "support/rendezvous_peer.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using namespace libtovarind::common;
using namespace std::chrono_literals;

namespace {

using kvt_test::SlowListener;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(RendezvousLatencyTest, AListOfOneServerMeasuresNothing) {
  kvt_test::TempHome home;
  kvt_test::FakeRendezvousServer server;
  cfg::set_option("custom-rendezvous-server", server.address());
  ASSERT_EQ(cfg::get_rendezvous_servers().size(), 1u);
  cfg::update_server_latency("left-from-before", 5);
  latency_test_thread();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(cfg::server_latencies_snapshot(),
            (std::map<std::string, std::int64_t>{{"left-from-before", 5}}));
}

TEST(RendezvousLatencyTest, ServersAreMeasuredTogetherAndTheFastestReachableOneIsStored) {
  kvt_test::TempHome home;
  kvt_test::FakeRendezvousServer fast;
  SlowListener slow;
  const std::string refusing = loopback(kvt_test::free_tcp_port());
  const std::string slow_server = loopback(slow.port());
  cfg::set_serial(4);
  // The first listed stands in for the stored server until a measurement picks one.
  cfg::set_option("rendezvous-servers", slow_server + "," + fast.address() + "," + refusing);
  ASSERT_EQ(cfg::get_rendezvous_servers().size(), 3u);
  const std::string stored_before = cfg::get_rendezvous_server();

  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread test([&] {
    latency_test_thread();
    done = true;
  });
  // While the slow server keeps the test running, the two others are in the table.
  std::map<std::string, std::int64_t> during;
  std::int64_t max_during = 0;
  while (!done) {
    auto table = cfg::server_latencies_snapshot();
    if (table.size() == 2) {
      during = table;
      max_during = cfg::max_server_latency();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  test.join();
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(during.size(), 2u) << "the slow server was measured while the others had ended";
  EXPECT_GT(during[fast.address()], 0);
  EXPECT_LT(during[fast.address()], 900'000);
  EXPECT_EQ(during[refusing], -1);
  EXPECT_EQ(max_during, during[fast.address()]) << "OnlineStatus reports the largest value";
  EXPECT_EQ(fast.connections(), 1u);

  // The slow connection took about a second; the others did not add to it.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(cfg::server_latencies_snapshot().empty());
  EXPECT_EQ(cfg::max_server_latency(), 0);
  EXPECT_EQ(stored_before, slow_server);
  EXPECT_EQ(cfg::get_rendezvous_server(), fast.address());
  EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, fast.address());
}

TEST(RendezvousLatencyTest, NoServerReachableLeavesTheStoredServerAndEmptiesTheTable) {
  kvt_test::TempHome home;
  cfg::set_serial(4);
  cfg::set_option("rendezvous-servers", loopback(kvt_test::free_tcp_port()) + "," +
                                            loopback(kvt_test::free_tcp_port()));
  const std::string stored_before = cfg::get_rendezvous_server();
  run_on_new_runtime(test_server_latencies());
  EXPECT_TRUE(cfg::server_latencies_snapshot().empty());
  EXPECT_EQ(cfg::get_rendezvous_server(), stored_before);
}
