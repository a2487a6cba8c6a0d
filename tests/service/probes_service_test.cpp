// The NAT-type probe and the rendezvous-server latency test through the running service (its
// test variant, whose rendezvous server is on loopback), reached by IPC requests as the
// product's other processes send them. Every server they contact listens on 127.0.0.1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/fake_main_process.hpp"
#include "kvt_common/config/config.hpp"
#include "service/service_process.hpp"
#include "support/peers.hpp"
#include "support/proxy_peers.hpp"
#include "support/rendezvous_peer.hpp"
#include "support/test_env.hpp"
#include "support/ws_peer.hpp"

using namespace service_test;
using namespace std::chrono_literals;
namespace rv = kvt_common::rendezvous;
using kvt_test::FakeRendezvousServer;

namespace {

const std::string kNatSource = "src/common/nat_probe.cpp";

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::int64_t nat_type() {
  auto v = reply_value(request(R"({"t":"NatType"})"));
  return v.is_int64() ? v.as_int64() : -100;
}

std::string option(const std::string& key) {
  auto v = reply_value(request(R"({"t":"Options"})"));
  if (!v.is_object() || !v.as_object().contains(key)) return "";
  return std::string(v.as_object().at(key).as_string());
}

const char* kWebsocketOn = "[options]\nallow-websocket = 'Y'\n";

}  // namespace

TEST(ProbesServiceTest, BackToDirectMeasuresTheNatTypeAndTakesTheServerUpdate) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  FakeRendezvousServer server;
  FakeRendezvousServer::Script first;
  first.server_update = rv::ServerListUpdate{};
  first.server_update->serial = 42;
  first.server_update->servers = {"127.0.0.1:9", "127.0.0.1:10"};
  server.push(first);
  ServiceOnLoopback service(kWebsocketOn, {"KVT_TEST_RENDEZVOUS_SERVER=" + server.address()});
  ASSERT_TRUE(service.serving()) << "the service did not start";
  ASSERT_EQ(nat_type(), 0);

  // "allow-websocket" from "Y" back to unset: the mode is direct again and the probe starts.
  EXPECT_EQ(request(R"({"t":"Options","c":{}})"), R"({"t":"Options","c":null})");
  ASSERT_TRUE(wait_until([] { return nat_type() != 0; }));
  EXPECT_EQ(nat_type(), 1) << "both connections left from one local port: ASYMMETRIC";

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server_port, server.port());
  EXPECT_EQ(seen[1].server_port, server.port() - 1);
  EXPECT_EQ(seen[0].peer, seen[1].peer);
  EXPECT_EQ(seen[0].serial, 3) << "the serial of a fresh configuration, raised to 3";
  EXPECT_EQ(option("local-ip-addr"), "127.0.0.1");
  EXPECT_EQ(option("rendezvous-servers"), "127.0.0.1:9,127.0.0.1:10");
  EXPECT_NE(kvt_test::read_file(service.config2_path()).find("serial = 42"), std::string::npos);
  const auto lines = service.lines();
  EXPECT_EQ(count_lines(lines, "INFO", kNatSource, "Testing nat ..."), 1);
  bool tested = false;
  for (const auto& l : lines) tested |= l.find("Tested nat type: ASYMMETRIC in ") != std::string::npos;
  EXPECT_TRUE(tested);
}

TEST(ProbesServiceTest, AProxyFromTheMainProcessStoresSymmetricWithoutAConnection) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  FakeRendezvousServer server;
  ServiceOnLoopback service(kWebsocketOn, {"KVT_TEST_RENDEZVOUS_SERVER=" + server.address()});
  ASSERT_TRUE(service.serving()) << "the service did not start";

  // The user's main process answers the service's question with a proxy setting.
  boost::asio::io_context main_ctx(1);
  ipc_test::FakeMainProcess main_process(main_ctx);
  boost::asio::co_spawn(
      main_ctx,
      main_process.serve(
          R"({"t":"SocksWs","c":[{"proxy":"socks5://127.0.0.1:9","username":"","password":""},""]})",
          0ms),
      boost::asio::detached);
  std::thread main_thread([&] { main_ctx.run_for(20s); });

  EXPECT_EQ(request(R"({"t":"Options","c":{}})"), R"({"t":"Options","c":null})");
  const bool stored = wait_until([] { return nat_type() != 0; });
  main_ctx.stop();
  main_thread.join();
  std::error_code ec;
  std::filesystem::remove(kvt_common::config::ipc_socket_path(""), ec);
  ASSERT_TRUE(stored);
  EXPECT_EQ(nat_type(), 2);
  EXPECT_TRUE(main_process.accepted);
  ASSERT_FALSE(main_process.received.empty());
  EXPECT_EQ(main_process.received[0], R"({"t":"SocksWs","c":null})");
  EXPECT_EQ(server.connections(), 0u);
  auto socks = reply_value(request(R"({"t":"Socks"})"));
  ASSERT_TRUE(socks.is_object());
  EXPECT_EQ(socks.as_object().at("proxy").as_string(), "socks5://127.0.0.1:9");
}

namespace {

// One road of the latency test: how the three servers are reached, and the service's settings.
struct LatencyRoad {
  const char* name;
  enum Kind { Direct, Squid, Microsocks, WebSocket } kind;
};

void PrintTo(const LatencyRoad& road, std::ostream* os) { *os << road.name; }

class LatencyServiceTest : public ::testing::TestWithParam<LatencyRoad> {};

}  // namespace

// Two listening servers (one fast, one that takes about a second) and one refusing: while the
// slow one is measured the service reports the fast one's latency as the largest, the fast one
// becomes the stored server, and the table is empty at the end.
TEST_P(LatencyServiceTest, TheFastestListeningServerBecomesTheStoredOne) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  const LatencyRoad road = GetParam();
  std::string fast, slow, refusing, settings;
  std::optional<FakeRendezvousServer> fast_tcp;
  std::optional<kvt_test::SlowListener> slow_tcp;
  std::optional<kvt_test::WsMessageServer> fast_ws, slow_ws;
  std::optional<kvt_test::Squid> squid;
  std::optional<kvt_test::Microsocks> socks;
  if (road.kind == LatencyRoad::WebSocket) {
    // A server text on port P stands for ws://host:P+2; P+3 when P is one below the port of the
    // stored server (the slow one, listed first), which these ports avoid.
    slow_ws.emplace(0, 1000ms);
    do fast_ws.emplace(); while (fast_ws->port() + 1 == slow_ws->port());
    std::uint16_t closed;
    do closed = kvt_test::free_tcp_port(); while (closed + 1 == slow_ws->port());
    fast = loopback(fast_ws->port() - 2);
    slow = loopback(slow_ws->port() - 2);
    refusing = loopback(closed - 2);
    settings = "allow-websocket = 'Y'\n";
  } else {
    fast_tcp.emplace();
    slow_tcp.emplace();
    fast = fast_tcp->address();
    slow = loopback(slow_tcp->port());
    refusing = loopback(kvt_test::free_tcp_port());
  }
  std::string socks_table;
  if (road.kind == LatencyRoad::Squid) {
    squid.emplace();
    socks_table = "[socks]\nproxy = 'http://127.0.0.1:" + std::to_string(squid->port) +
                  "'\nusername = ''\npassword = ''\n";
  } else if (road.kind == LatencyRoad::Microsocks) {
    socks.emplace(false);
    socks_table = "[socks]\nproxy = 'socks5://127.0.0.1:" + std::to_string(socks->port) +
                  "'\nusername = ''\npassword = ''\n";
  }
  ServiceOnLoopback service("serial = 4\n" + socks_table + "[options]\n" + settings +
                            "rendezvous-servers = '" + slow + "," + fast + "," + refusing + "'\n");
  ASSERT_TRUE(service.serving()) << "the service did not start";
  ASSERT_EQ(stored_rendezvous_server(), slow) << "the first listed, until a test picks one";
  ASSERT_EQ(online_status(), 0);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send_only(R"({"t":"TestRendezvousServer"})"), "");
  // The first latency seen comes while the slow server is still being measured. The slow one's
  // own may be seen too, in the moment between its result and the table's clearing.
  std::int64_t first_seen = 0;
  bool ended = wait_until([&] {
    const std::int64_t now = online_status();
    if (now > 0 && first_seen == 0) first_seen = now;
    return first_seen > 0 && now == 0;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << "the test never reported a latency, or never ended";
  EXPECT_LT(first_seen, 900'000) << "the fast server's latency, reported while the slow one runs";
  EXPECT_GE(took, 800ms) << "the slow server kept the test running";
  EXPECT_EQ(stored_rendezvous_server(), fast);
  EXPECT_EQ(online_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, LatencyServiceTest,
                         ::testing::Values(LatencyRoad{"direct", LatencyRoad::Direct},
                                           LatencyRoad{"squid", LatencyRoad::Squid},
                                           LatencyRoad{"microsocks", LatencyRoad::Microsocks},
                                           LatencyRoad{"websocket", LatencyRoad::WebSocket}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbesServiceTest, ALatencyTestOfOneServerMeasuresNothing) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  FakeRendezvousServer server;
  // A custom rendezvous server reduces the list to itself.
  ServiceOnLoopback service("[options]\ncustom-rendezvous-server = '" + server.address() + "'\n");
  ASSERT_TRUE(service.serving()) << "the service did not start";
  ASSERT_EQ(send_only(R"({"t":"TestRendezvousServer"})"), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(online_status(), 0);
}

namespace {

// Asks for a latency test and waits until it has reported a positive latency and then emptied
// its table again.
bool latency_test_runs_to_its_end() {
  if (send_only(R"({"t":"TestRendezvousServer"})") != "") return false;
  std::int64_t first_seen = 0;
  return wait_until([&] {
    const std::int64_t now = online_status();
    if (now > 0 && first_seen == 0) first_seen = now;
    return first_seen > 0 && now == 0;
  });
}

// Whether the service still answers a request.
bool answering() { return reply_value(request(R"({"t":"NatType"})")).is_int64(); }

bool has_nat_probe_error(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.find("] ERROR [" + kNatSource + ":") != std::string::npos &&
        l.find("test nat: ") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

// An 80 KB server text of colon-joined groups with a dot in it, as a rendezvous server's list
// update or a settings file can hold it, read by everything that reads server texts: the latency
// test over WebSocket (the target and the stored server's port) and directly, and the NAT-type
// probe that a change back to direct connections starts (its second target). The service goes on
// answering after each. A name of that length never reaches a DNS server: the system resolver
// refuses it as too long.
TEST(ProbesServiceTest, ALongServerTextLeavesTheServiceServing) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  std::string long_text;
  for (int i = 0; i < 40'000; ++i) long_text += "a:";
  long_text += "a.b:21116";

  // Each road has a fast server, which becomes the stored one, and a slow one, which keeps the
  // test running while the fast one's latency is read. A WebSocket server on port P stands for
  // the server text on P-2, unless P-2 is one below the stored server's port, here 21116.
  std::optional<kvt_test::WsMessageServer> fast_ws, slow_ws;
  do fast_ws.emplace(); while (fast_ws->port() == 21117);
  do slow_ws.emplace(0, 1000ms); while (slow_ws->port() == 21117);
  const std::string fast_ws_text = loopback(fast_ws->port() - 2);
  ServiceOnLoopback service("serial = 4\n[options]\nallow-websocket = 'Y'\nrendezvous-servers = '" +
                            long_text + "," + fast_ws_text + "," + loopback(slow_ws->port() - 2) +
                            "'\n");
  ASSERT_TRUE(service.serving()) << "the service did not start";
  ASSERT_EQ(stored_rendezvous_server(), long_text) << "the first listed, until a test picks one";

  EXPECT_TRUE(latency_test_runs_to_its_end()) << "over WebSocket";
  ASSERT_TRUE(answering());
  EXPECT_EQ(stored_rendezvous_server(), fast_ws_text);

  // Direct again, with the long text as the custom server: the NAT-type probe's first target,
  // from which it derives the second before it connects.
  ASSERT_EQ(request(R"({"t":"Options","c":{"custom-rendezvous-server":")" + long_text + R"("}})"),
            R"({"t":"Options","c":null})");
  EXPECT_TRUE(wait_until([&] { return has_nat_probe_error(service.lines()); }))
      << "the probe did not try the long text";
  ASSERT_TRUE(answering());
  EXPECT_EQ(option("custom-rendezvous-server"), long_text);

  // The slow listener's hold starts now.
  FakeRendezvousServer fast_tcp;
  kvt_test::SlowListener slow_tcp(1000ms);
  const std::string list = long_text + "," + fast_tcp.address() + "," + loopback(slow_tcp.port());
  ASSERT_EQ(request(R"({"t":"Options","c":{"rendezvous-servers":")" + list + R"("}})"),
            R"({"t":"Options","c":null})");
  EXPECT_TRUE(latency_test_runs_to_its_end()) << "direct";
  ASSERT_TRUE(answering());
  EXPECT_EQ(stored_rendezvous_server(), fast_tcp.address());
}
