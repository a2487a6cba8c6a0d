// The public-IPv6 detection through the running service: the test variant of the executable,
// whose STUN servers are coturn on loopback, detects on the first change of the transport mode
// and skips a second change within 60 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/stun_peer.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;
using namespace std::chrono_literals;

namespace {

const std::string kSource = "src/common/ipv6_detection.cpp";

}  // namespace

TEST(Ipv6DetectionServiceTest, ModeChangeDetectsThroughTheBuildsStunServers) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::StunPeer peer;
  kvt_test::TempHome home;
  // The first server is reached over IPv4 and reports an IPv4 address; the third one's name has
  // no IPv6 address; the second answers.
  const pid_t service = spawn_service(nullptr, "service-loopback",
                                      {"KVT_TEST_STUN_SERVER_1=" + peer.v4_mapped(),
                                       "KVT_TEST_STUN_SERVER_2=" + peer.v6(),
                                       "KVT_TEST_STUN_SERVER_3=" + peer.v4()});
  ASSERT_GT(service, 0);
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not write its pid file";

  const std::string found = "Found public IPv6 address via STUN server " + peer.v6() + ": [::1]:0";
  const std::string restart = "server restart";
  // Direct to WebSocket: the probes start.
  EXPECT_EQ(request(R"({"t":"Options","c":{"allow-websocket":"Y"}})"), R"({"t":"Options","c":null})");
  EXPECT_TRUE(wait_for_lines(home.path(), "DEBUG", kSource, found, 1));

  // Back to direct a moment later: the detection thread starts and ends at once.
  EXPECT_EQ(request(R"({"t":"Options","c":{}})"), R"({"t":"Options","c":null})");
  EXPECT_TRUE(wait_for_lines(home.path(), "INFO", "src/rendezvous_mediator.cpp", restart, 2));
  std::this_thread::sleep_for(1500ms);
  const auto lines = log_lines(home.path());
  EXPECT_EQ(count_lines(lines, "DEBUG", kSource, found), 1);
  EXPECT_EQ(count_lines(lines, "ERROR", kSource, "Failed to get public IPv6 address:"), 0);
  EXPECT_EQ(count_lines(lines, "DEBUG", kSource, "Found public IPv6 address locally:"), 0);

  ::kill(service, SIGKILL);
  if (wait_exit(service, 10s) != -1) guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}

TEST(Ipv6DetectionServiceTest, OnlyTheTestVariantReadsLoopbackSettingsFromTheEnvironment) {
  const std::string product = kvt_test::read_file(kvt_test::binary_dir() + "/service");
  const std::string variant = kvt_test::read_file(kvt_test::binary_dir() + "/service-loopback");
  ASSERT_FALSE(product.empty());
  EXPECT_EQ(product.find("KVT_TEST_STUN_SERVER_1"), std::string::npos);
  EXPECT_EQ(product.find("KVT_TEST_RENDEZVOUS_SERVER"), std::string::npos);
  EXPECT_NE(variant.find("KVT_TEST_STUN_SERVER_1"), std::string::npos);
}
