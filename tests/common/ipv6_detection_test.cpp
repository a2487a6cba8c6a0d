// The public-IPv6 detection against real STUN servers (coturn) on ::1 and 127.0.0.1, with the
// clock in the test's hands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ipv6_detection.hpp"
#include "common/stun_peer.hpp"
#include "ipc/ipc_test_util.hpp"
#include "support/capture_log.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace libtovarind::common;
using namespace std::chrono_literals;
using kvt_test::capture_logs;
using Level = kvt_common::log::Level;
using Lines = std::vector<std::string>;

namespace {

const std::string kTarget = "libtovarind::common";

// A port on ::1 where nothing listens (it was free a moment ago).
std::string closed_v6_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("::1"), 0));
  return "[::1]:" + std::to_string(s.local_endpoint().port());
}

// Settings with the test's servers, its own state and a clock that reads `*now`.
Ipv6DetectionSettings settings_for(std::array<std::string, 3> servers, PublicIpv6State& state,
                                   const Ipv6Clock::time_point* now) {
  Ipv6DetectionSettings s;
  s.stun_servers = std::move(servers);
  s.now = [now] { return *now; };
  s.state = &state;
  // Nothing here waits out the client's full 10 s.
  s.query = {.overall_timeout = 1500ms, .retransmit_interval = 300ms};
  return s;
}

// One detection on a runtime of its own, until its queries have ended; whether it ran.
bool detect(const Ipv6DetectionSettings& s) {
  asio::io_context io(1);
  bool ran = false;
  asio::co_spawn(io, detect_public_ipv6(s), [&](std::exception_ptr, bool r) { ran = r; });
  io.run();
  return ran;
}

// "LEVEL message" of the detection's records.
Lines detection_lines() {
  Lines out;
  for (const auto& e : capture_logs().entries())
    if (e.target == kTarget)
      out.push_back(std::string(kvt_common::log::level_name(e.level)) + " " + e.message);
  return out;
}

}  // namespace

TEST(Ipv6DetectionTest, GlobalUnicastIs2000Slash3Only) {
  struct Case {
    const char* address;
    bool global;
  };
  const Case cases[] = {
      {"2001:db8::1", true},         {"2001:db8:ffff::", true},    {"2600::1", true},
      {"260f:ffff::1", true},        {"2000::", true},             {"3fff:ffff::1", true},
      {"fd00::1", false},            {"fdff:ffff::1", false},      {"fe80::1", false},
      {"febf::1", false},            {"::1", false},               {"::", false},
      {"ff02::1", false},            {"4000::1", false},           {"1fff::1", false},
      {"::ffff:192.0.2.1", false},   {"192.0.2.1", false},         {"203.0.113.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_global_unicast(asio::ip::make_address(c.address)), c.global) << c.address;
}

TEST(Ipv6DetectionTest, StunAnswerIsStoredWithPortZeroAndLogged) {
  kvt_test::StunPeer peer;
  PublicIpv6State state;
  Ipv6Clock::time_point now{100s};
  capture_logs().clear();
  ASSERT_TRUE(detect(settings_for({peer.v6(), peer.v6(), peer.v6()}, state, &now)));
  const auto snapshot = state.snapshot();
  ASSERT_TRUE(snapshot.address.has_value());
  EXPECT_EQ(endpoint_text(*snapshot.address), "[::1]:0");
  EXPECT_EQ(snapshot.last_check, now);
  // The local test saw ::1, which is not global: it stores and logs nothing.
  EXPECT_EQ(detection_lines(),
            (Lines{"DEBUG Found public IPv6 address via STUN server " + peer.v6() + ": [::1]:0"}));
}

TEST(Ipv6DetectionTest, EachServerFailsForItsOwnReason) {
  kvt_test::StunPeer peer;
  asio::io_context io(1);
  struct Case {
    std::string server;
    std::string error_prefix;
  };
  const Case cases[] = {
      // Reached over IPv4, so the server reports an IPv4 address.
      {peer.v4_mapped(), "STUN server returned non-IPv6 address: 127.0.0.1:"},
      {peer.v4(), "Failed to resolve STUN ipv6 server address: " + peer.v4()},
      {"::1", "invalid STUN server address: ::1"},
      {"[::1]", "invalid STUN server address: [::1]"},
      {"[::1]:stun", "invalid STUN server address: [::1]:stun"},
      {closed_v6_port(), "Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    auto r = ipc_test::run_until_done(
        io, query_stun_server(c.server, {.overall_timeout = 600ms, .retransmit_interval = 200ms}));
    ASSERT_FALSE(r.has_value()) << c.server;
    EXPECT_EQ(r.error().text().substr(0, c.error_prefix.size()), c.error_prefix) << c.server;
    io.restart();
  }
  auto ok = ipc_test::run_until_done(io, query_stun_server(peer.v6()));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->first, peer.v6());
  EXPECT_TRUE(ok->second.address().is_v6());
  EXPECT_NE(ok->second.port(), 0);  // the port the server saw; only the stored one is 0
}

TEST(Ipv6DetectionTest, FailingServersLoseToOneThatAnswers) {
  kvt_test::StunPeer peer;
  PublicIpv6State state;
  Ipv6Clock::time_point now{100s};
  capture_logs().clear();
  ASSERT_TRUE(detect(settings_for({peer.v4_mapped(), peer.v4(), peer.v6()}, state, &now)));
  ASSERT_TRUE(state.snapshot().address.has_value());
  EXPECT_EQ(endpoint_text(*state.snapshot().address), "[::1]:0");
  // The first server, which also serves the local test, is reached over IPv4: the local test
  // finds ::ffff:127.0.0.1, which is not global.
  EXPECT_EQ(detection_lines(),
            (Lines{"DEBUG Found public IPv6 address via STUN server " + peer.v6() + ": [::1]:0"}));
}

TEST(Ipv6DetectionTest, AllFailingGivesOneErrorLineAndKeepsTheAddress) {
  kvt_test::StunPeer peer;
  PublicIpv6State state;
  state.set_address(udp::endpoint(asio::ip::make_address("2001:db8::7"), 9));
  Ipv6Clock::time_point now{100s};
  capture_logs().clear();
  // The refusal comes last, at the (shortened) deadline.
  ASSERT_TRUE(detect(settings_for({peer.v4(), peer.v4_mapped(), closed_v6_port()}, state, &now)));
  EXPECT_EQ(detection_lines(),
            (Lines{"WARN Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server address: " +
                       peer.v4(),
                   "ERROR Failed to get public IPv6 address: Connection refused (os error 111)"}));
  EXPECT_EQ(endpoint_text(*state.snapshot().address), "[2001:db8::7]:0");
}

TEST(Ipv6DetectionTest, SecondDetectionWithinSixtySecondsIsSkipped) {
  kvt_test::StunPeer peer;
  PublicIpv6State state;
  const auto start = Ipv6Clock::time_point{1000s};
  Ipv6Clock::time_point now = start;
  const auto s = settings_for({peer.v6(), peer.v6(), peer.v6()}, state, &now);
  struct Step {
    Ipv6Clock::duration at;  // after the first detection
    bool runs;
  };
  const Step steps[] = {
      {0s, true}, {1s, false}, {59s, false}, {60s, true},  // the last start now counts
      {119s, false}, {59s, false},                         // a clock that went back
      {120s, true},
  };
  for (const auto& step : steps) {
    now = start + step.at;
    capture_logs().clear();
    EXPECT_EQ(detect(s), step.runs) << (step.at / 1s) << " s";
    // A skipped detection makes no query and logs nothing.
    EXPECT_EQ(detection_lines().size(), step.runs ? 1u : 0u) << (step.at / 1s) << " s";
  }
  EXPECT_EQ(state.snapshot().last_check, start + 120s);
}

TEST(Ipv6DetectionTest, ThreadBodyRunsUntilTheQueriesHaveEnded) {
  kvt_test::StunPeer peer;
  PublicIpv6State state;
  Ipv6Clock::time_point now{100s};
  std::thread thread(static_cast<void (*)(Ipv6DetectionSettings)>(ipv6_check_thread),
                     settings_for({peer.v4_mapped(), peer.v6(), peer.v4_mapped()}, state, &now));
  thread.join();
  ASSERT_TRUE(state.snapshot().address.has_value());
  EXPECT_EQ(endpoint_text(*state.snapshot().address), "[::1]:0");
}

TEST(Ipv6DetectionTest, DefaultsAreTheBuildsServersAndTheProcessState) {
  const auto s = default_ipv6_detection_settings();
  // The tests link loopback values (kvt_common/build_settings.hpp).
  EXPECT_EQ(s.stun_servers, (std::array<std::string, 3>{"[::1]:19302", "[::1]:3478", "127.0.0.1:3478"}));
  EXPECT_EQ(s.state, &public_ipv6_state());
  EXPECT_EQ(s.query.overall_timeout, 10s);
  EXPECT_EQ(public_ipv6_address(), std::nullopt);
}
