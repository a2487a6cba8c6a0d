// Which settings changes start the probe threads, and that the threads started reach the STUN
// servers of the build.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/ipv6_detection.hpp"
#include "common/probes.hpp"
#include "common/stun_peer.hpp"
#include "kvt_common/config/config.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using namespace libtovarind::common;

TEST(ProbeStartTest, OnlyAChangeBetweenDirectAndProxyOrWebSocketStartsTheProbes) {
  const cfg::Socks5Server proxy{"socks5://127.0.0.1:1080", "", ""};
  struct Case {
    const char* name;
    bool was_direct;
    std::optional<cfg::Socks5Server> socks;
    const char* allow_websocket;
    bool starts;
  };
  const Case cases[] = {
      {"direct, then a proxy", true, proxy, "", true},
      {"a proxy before and after", false, proxy, "", false},
      {"a proxy with websocket, direct before", true, proxy, "Y", true},
      {"direct before and after", true, std::nullopt, "", false},
      {"a proxy or websocket before, direct now", false, std::nullopt, "", true},
      {"direct, then websocket", true, std::nullopt, "Y", true},
      {"websocket before and after", false, std::nullopt, "Y", false},
      {"lower-case y is direct", true, std::nullopt, "y", false},
      {"N is direct", false, std::nullopt, "N", true},
  };
  int started = 0;
  kvt_test::ScopedProbeStarter counter([&started] { ++started; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    cfg::set_socks(c.socks);
    cfg::set_option("allow-websocket", c.allow_websocket);
    started = 0;
    restart_probes_on_mode_change(c.was_direct);
    EXPECT_EQ(started, c.starts ? 1 : 0);
  }
}

TEST(ProbeStartTest, AModeChangeStartsTheIpv6DetectionOnItsOwnThread) {
  // The build's STUN servers are read once, at their first use in this process, so one peer
  // serves every run of this test in the program.
  static kvt_test::StunPeer peer;
  kvt_test::ScopedEnv stun1("KVT_TEST_STUN_SERVER_1", peer.v6());
  kvt_test::ScopedEnv stun2("KVT_TEST_STUN_SERVER_2", peer.v6());
  kvt_test::ScopedEnv stun3("KVT_TEST_STUN_SERVER_3", peer.v4_mapped());
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  cfg::set_option("allow-websocket", "Y");
  restart_probes_on_mode_change(true);
  EXPECT_TRUE(logs.wait_for("libtovarind::common", [&](const std::string& m) {
    return m == "Found public IPv6 address via STUN server " + peer.v6() + ": [::1]:0";
  }));
  ASSERT_TRUE(public_ipv6_address().has_value());
  EXPECT_EQ(endpoint_text(*public_ipv6_address()), "[::1]:0");
}
