// The NAT-type probe against a rendezvous server on 127.0.0.1 ports P and P-1: what is stored
// for which replies, the reply reading rules, and the probe thread's entry check, transport test
// and retries (with the back-off shortened through the test entry point).
#include "common/nat_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/probe_runtime.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/net/connector.hpp"
#include "support/capture_log.hpp"
#include "support/peers.hpp"
#include "support/rendezvous_peer.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
namespace rv = kvt_common::rendezvous;
using namespace libtovarind::common;
using namespace std::chrono_literals;
using kvt_test::FakeRendezvousServer;
using Answer = FakeRendezvousServer::Answer;
using Level = kvt_common::log::Level;

namespace {

// lines() keeps only records with this target, so that messages logged elsewhere in the process do
// not upset the exact counts.
const std::string kTarget = "libtovarind::common";

struct NatProbeTest : ::testing::Test {
  kvt_test::TempHome home;
  // Declared after home, so it is constructed later and destroyed first.
  FakeRendezvousServer server;
  kvt_test::CapturingLogger& logs = kvt_test::capture_logs();

  void SetUp() override {
    logs.clear();
    cfg::set_option("custom-rendezvous-server", server.address());
  }

  // Blocks until the coroutine has finished. The value is true when a type was stored and false
  // when a reply was missing or carried no usable port; a failed connection comes back as the
  // error.
  kvt_common::Result<bool> probe() { return run_on_new_runtime(probe_nat_type()); }

  std::vector<std::string> lines(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.target == kTarget && e.level == level) out.push_back(e.message);
    return out;
  }
};

// One pushed script serves one connection, in the order pushed; once they run out the server
// answers normally. body25_first is the number of body 25 envelopes sent ahead of the reply.
FakeRendezvousServer::Script reply_with(std::optional<std::int32_t> port, int body25_first = 0) {
  FakeRendezvousServer::Script s;
  s.port = port;
  s.body25_first = body25_first;
  return s;
}

FakeRendezvousServer::Script answer(Answer a) {
  FakeRendezvousServer::Script s;
  s.answer = a;
  return s;
}

}  // namespace

TEST_F(NatProbeTest, BothConnectionsLeaveFromOneLocalPortSoTheTypeIsAsymmetric) {
  // No script is pushed, so the server reports the port it really sees. Both connections share one
  // source port, the two reports agree, and type 1 is stored.
  auto result = probe();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_EQ(cfg::get_nat_type(), 1);
  EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server_port, server.port());
  EXPECT_EQ(seen[1].server_port, server.port() - 1);
  EXPECT_EQ(seen[0].peer, seen[1].peer) << "the second connection binds the first's address";
  EXPECT_EQ(seen[0].serial, cfg::get_serial());
  EXPECT_EQ(seen[1].serial, cfg::get_serial());

  const std::string second = "127.0.0.1:" + std::to_string(server.port() - 1);
  // Nothing translates addresses on loopback, so the port reported is the client's own source
  // port, and both log lines must show it.
  const std::string port = std::to_string(seen[0].peer.port());
  EXPECT_EQ(lines(Level::Debug),
            (std::vector<std::string>{"Got nat response from " + server.address() + ": port=" + port,
                                      "Got nat response from " + second + ": port=" + port}));
  const auto info = lines(Level::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Testing nat ...");
  // The elapsed time varies from run to run, so only the text on either side of it is compared.
  EXPECT_TRUE(info[1].starts_with("Tested nat type: ASYMMETRIC in ")) << info[1];
  EXPECT_TRUE(info[1].ends_with("s")) << info[1];
}

TEST_F(NatProbeTest, ReportedPortsDecideTheType) {
  struct Case {
    std::int32_t p0, p1;
    bool stored;
    std::int32_t type;
    const char* line;
  };
  // Two equal ports give type 1 and two different ones type 2. A port of zero or less stores
  // nothing, and the last row shows that being equal does not help there.
  const Case cases[] = {
      {40000, 40000, true, 1, "Tested nat type: ASYMMETRIC in "},
      {40000, 40001, true, 2, "Tested nat type: SYMMETRIC in "},
      {0, 40000, false, 0, nullptr},
      {40000, 0, false, 0, nullptr},
      {-5, -5, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.p0) + "/" + std::to_string(c.p1));
    // A type stored by an earlier row would otherwise remain and hide a row that should store
    // none.
    cfg::set_nat_type(0);
    logs.clear();
    // One script for each connection. A reported port of 0 does not stop the probe from opening
    // the second connection, unlike a missing reply, so the row uses up both scripts and leaves
    // none for the next.
    server.push(reply_with(c.p0));
    server.push(reply_with(c.p1));
    auto result = probe();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.stored);
    EXPECT_EQ(cfg::get_nat_type(), c.type);
    const auto info = lines(Level::Info);
    if (c.line) {
      ASSERT_EQ(info.size(), 2u);
      EXPECT_TRUE(info[1].starts_with(c.line)) << info[1];
    } else {
      EXPECT_EQ(info.size(), 1u);
    }
  }
}

TEST_F(NatProbeTest, NoReplyOnTheFirstConnectionLeavesTheSecondUntried) {
  server.push(answer(Answer::Close));
  auto result = probe();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(cfg::get_nat_type(), 0);
  // The local address was noted when the first connection opened.
  EXPECT_EQ(cfg::get_option("local-ip-addr"), "127.0.0.1");
}

TEST_F(NatProbeTest, ASilentServerGivesNoReplyAfterTheReadLimit) {
  server.push(answer(Answer::Silent));
  auto reply = run_on_new_runtime([]() -> boost::asio::awaitable<std::optional<rv::RendezvousEnvelope>> {
    auto stream = co_await kvt_common::connector::open_tcp_transport(
        cfg::get_rendezvous_server(), std::nullopt, 5000);
    // A fatal ASSERT contains a plain return statement, which a coroutine may not have; hence the
    // EXPECT followed by a separate co_return.
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return std::nullopt;
    co_return co_await read_envelope_reply(*stream, 300);
  }());
  EXPECT_FALSE(reply.has_value());
}

TEST_F(NatProbeTest, OneEnvelopeOfBody25IsPassedOverAndTwoGiveNoReply) {
  // One before each reply: both read.
  server.push(reply_with(40000, 1));
  server.push(reply_with(40000, 1));
  auto result = probe();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(cfg::get_nat_type(), 1);

  // Two before the first reply: no reply, the second target is not tried.
  cfg::set_nat_type(0);
  // The count runs over the server's whole life and already includes the two connections above.
  const std::size_t before = server.connections();
  server.push(reply_with(40000, 2));
  result = probe();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(server.connections(), before + 1);
  EXPECT_EQ(cfg::get_nat_type(), 0);
}

TEST_F(NatProbeTest, AServerUpdateIsTakenOverBeforeTheSecondConnection) {
  FakeRendezvousServer::Script first = reply_with(std::nullopt);
  first.server_update = rv::ServerListUpdate{};
  first.server_update->serial = 42;
  first.server_update->servers = {"rs1.example:21116", "127.0.0.1"};
  server.push(first);
  server.push(answer(Answer::Close));  // the second gives nothing: what the first brought stays
  auto result = probe();
  ASSERT_TRUE(result.has_value());
  // False only says that no type was stored; the server list and the serial from the first reply
  // are kept all the same.
  EXPECT_FALSE(*result);
  EXPECT_EQ(cfg::get_option("rendezvous-servers"), "rs1.example:21116,127.0.0.1");
  EXPECT_EQ(cfg::get_serial(), 42);

  // An empty list empties the setting, which removes it.
  FakeRendezvousServer::Script empty = reply_with(std::nullopt);
  empty.server_update = rv::ServerListUpdate{};
  empty.server_update->serial = 43;
  server.push(empty);
  result = probe();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(cfg::get_option("rendezvous-servers"), "");
  // get_option gives an empty string for a missing key too, so the entry count is what shows that
  // the key is gone.
  EXPECT_EQ(cfg::get_options().count("rendezvous-servers"), 0u);
  EXPECT_EQ(cfg::get_serial(), 43);
}

TEST_F(NatProbeTest, AConnectionFailureIsTheError) {
  // With no listener on this port the connection attempt fails, and the probe has to return an
  // error, not the false it gives for a missing reply.
  const std::uint16_t closed = kvt_test::free_tcp_port();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  cfg::set_option("custom-rendezvous-server", target);
  auto result = probe();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to connect to " + target);
  EXPECT_EQ(cfg::get_nat_type(), 0);
}

TEST(NatProbeWaitTest, WaitsDoubleAndOneUpToFiveMinutes) {
  std::vector<std::int64_t> waits;
  std::int64_t wait = 0;
  // Each wait is twice the last plus one, cut off at 300: 0 gives 1, 1 gives 3, and 255 would give
  // 511 but is held at 300.
  for (int i = 0; i < 11; ++i) waits.push_back(wait = next_nat_probe_wait(wait));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
}

TEST_F(NatProbeTest, AProxyOrWebSocketStoresSymmetricWithoutAConnection) {
  struct Case {
    const char* name;
    std::optional<cfg::Socks5Server> socks;
    const char* allow_websocket;
    std::int32_t type;
    std::size_t connections;
  };
  // Only the exact text "Y" selects the websocket path. The last two rows go through the ordinary
  // probe, which makes two connections and, with equal ports, stores type 1.
  const Case cases[] = {
      {"a proxy", cfg::Socks5Server{"socks5://127.0.0.1:1", "", ""}, "", 2, 0},
      {"websocket", std::nullopt, "Y", 2, 0},
      {"lower-case y is direct", std::nullopt, "y", 1, 2},
      {"Y and a space is direct", std::nullopt, "Y ", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::set_nat_type(0);
    // Set in every row, so the proxy of the first row does not carry over into the others.
    cfg::set_socks(c.socks);
    cfg::set_option("allow-websocket", c.allow_websocket);
    const std::size_t before = server.connections();
    nat_probe_thread_with_wait_unit(10ms);
    EXPECT_EQ(cfg::get_nat_type(), c.type);
    EXPECT_EQ(server.connections() - before, c.connections);
    EXPECT_FALSE(nat_probe_running());
  }
}

TEST_F(NatProbeTest, NoReplyOrPortZeroIsRetriedAfterTheBackOff) {
  const auto unit = 200ms;
  // A missing reply ends the attempt after one connection, while port 0 still takes two. In the
  // list of connections, index 0 is therefore attempt 1, indexes 1 and 2 are attempt 2, and 3 and
  // 4 are attempt 3.
  server.push(answer(Answer::Close));  // attempt 1: no reply
  server.push(reply_with(0));          // attempt 2: port 0 on both connections
  server.push(reply_with(0));
  server.push(reply_with(40000));      // attempt 3: stored
  server.push(reply_with(40001));
  const auto start = std::chrono::steady_clock::now();
  nat_probe_thread_with_wait_unit(unit);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cfg::get_nat_type(), 2);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  // 1 unit after the first attempt, 3 after the second.
  EXPECT_GE(seen[1].at - seen[0].at, unit);
  // The upper bound tells the first wait from the second: a gap of three units here would mean the
  // sequence had started one step too far on.
  EXPECT_LT(seen[1].at - seen[0].at, 3 * unit);
  EXPECT_GE(seen[3].at - seen[2].at, 3 * unit);
  // The two waits add up to 1 + 3 = 4 units, or 800 ms, before the last attempt can begin.
  EXPECT_GE(took, 4 * unit);
  EXPECT_FALSE(nat_probe_running());
}

TEST_F(NatProbeTest, AnErrorIsLoggedAndAStoredTypeEndsTheRetries) {
  const std::string target = "127.0.0.1:" + std::to_string(kvt_test::free_tcp_port());
  cfg::set_option("custom-rendezvous-server", target);
  // The failed attempt does not clear this value, and with a type already stored the thread ends
  // instead of trying again.
  cfg::set_nat_type(1);  // from an earlier run
  const auto start = std::chrono::steady_clock::now();
  // With a unit of 5 s even the shortest back-off would exceed the limit below, so finishing
  // sooner proves that there was none.
  nat_probe_thread_with_wait_unit(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no wait after the attempt";
  EXPECT_EQ(lines(Level::Error), (std::vector<std::string>{"test nat: Failed to connect to " + target}));
  EXPECT_EQ(cfg::get_nat_type(), 1);
  EXPECT_FALSE(nat_probe_running());
}

TEST_F(NatProbeTest, AThreadStartedWhileOneWaitsEndsAtOnce) {
  const auto unit = 300ms;
  server.push(answer(Answer::Close));  // attempt 1 fails; the first thread waits 1 unit
  server.push(answer(Answer::Close));  // attempt 2 fails; it waits 3 units
  std::thread first([unit] { nat_probe_thread_with_wait_unit(unit); });
  ASSERT_TRUE(server.wait_for_connections(1));
  // Lets the first attempt fail and its 300 ms wait begin, while leaving most of that wait for the
  // checks that follow.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(nat_probe_running());

  const auto start = std::chrono::steady_clock::now();
  // Runs on the test's own thread and must return because another probe is active. It neither
  // connects nor cuts short the other's wait, and it leaves the running state set.
  nat_probe_thread_with_wait_unit(unit);  // a second mode change
  EXPECT_LT(std::chrono::steady_clock::now() - start, unit / 2);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(nat_probe_running());

  first.join();
  EXPECT_FALSE(nat_probe_running());
  // Both scripts are used up by now, so the third attempt gets normal replies with equal ports and
  // stores type 1.
  EXPECT_EQ(cfg::get_nat_type(), 1);
  const auto seen = server.seen();
  // One connection for each of the two failed attempts and two for the successful third.
  ASSERT_EQ(seen.size(), 4u);
  // The first thread kept its own sequence: 1 unit, then 3.
  EXPECT_GE(seen[1].at - seen[0].at, unit);
  EXPECT_LT(seen[1].at - seen[0].at, 3 * unit);
  EXPECT_GE(seen[2].at - seen[1].at, 3 * unit);
}
