// Detection of a public (globally routable) IPv6 address of this machine.
//
// A detection asks the operating system which local IPv6 address it would use to reach the first
// STUN server (a UDP connect, which sends nothing), then asks the three STUN servers of the
// build at once which address they see; the first answer wins. What it finds goes into the
// process-wide `PublicIpv6State`. A detection started less than 60 s after the previous one
// ends at once. It runs on a detached thread with a single-threaded runtime of its own
// (`ipv6_check_thread`), started when the transport mode changes (common/probes.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/stun.hpp"
#include "kvt_common/result.hpp"

namespace libtovarind::common {

using Ipv6Clock = std::chrono::steady_clock;

// The shortest time between the starts of two detections.
inline constexpr std::chrono::seconds ipv6_detection_interval{60};

// The address found (always IPv6, port 0) and when the last detection started.
struct PublicIpv6Snapshot {
  std::optional<boost::asio::ip::udp::endpoint> address;
  std::optional<Ipv6Clock::time_point> last_check;
};

class PublicIpv6State {
 public:
  PublicIpv6Snapshot snapshot() const;
  // Whether a detection may start at `now`: none ran yet, or the last one started at least
  // 60 s before (a clock that reads earlier than the last start says no).
  bool due(Ipv6Clock::time_point now) const;
  void set_last_check(Ipv6Clock::time_point when);
  // Stores an IPv6 address with its port set to 0.
  void set_address(boost::asio::ip::udp::endpoint address);
  // No address and no detection yet, as in a new process. For tests; the service never calls it.
  void forget_for_testing();

 private:
  mutable std::mutex mutex_;
  PublicIpv6Snapshot value_;
};

// The process's state, built on first use.
PublicIpv6State& public_ipv6_state();
// A copy of the address the process's state holds.
std::optional<boost::asio::ip::udp::endpoint> public_ipv6_address();

// In 2000::/3 and neither unspecified, loopback nor multicast; an IPv4 address never is.
bool is_global_unicast(const boost::asio::ip::address& address);

// What one detection works with. The service uses `default_ipv6_detection_settings()`; tests
// give their own servers, clock and state.
struct Ipv6DetectionSettings {
  std::array<std::string, 3> stun_servers;  // "host:port" or "[IPv6]:port"; the first also
                                            // serves the local test
  std::function<Ipv6Clock::time_point()> now;  // empty: the steady clock
  StunQuerySettings query;
  PublicIpv6State* state = nullptr;           // none: the process's state
};

// The build's STUN servers, the steady clock, the process's state.
Ipv6DetectionSettings default_ipv6_detection_settings();

// Body of the detection thread: builds a single-threaded runtime and runs one detection on it
// until its STUN queries have ended.
void ipv6_check_thread();
void ipv6_check_thread(Ipv6DetectionSettings settings);

// One detection on the caller's runtime: the 60 s gate, the local test, then the STUN queries
// spawned as a task on the same executor. False when the gate skipped it.
boost::asio::awaitable<bool> detect_public_ipv6(Ipv6DetectionSettings settings);

// Queries the three servers at once; the first answer is stored and logged, or, when all fail,
// the error of the last one to fail is logged.
boost::asio::awaitable<void> query_stun_servers(Ipv6DetectionSettings settings);

// One server: the server text and the IPv6 address it reported, or why not.
boost::asio::awaitable<kvt_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
query_stun_server(std::string server, StunQuerySettings query = {});

// "[2001:db8::1]:0" or "192.0.2.1:3478".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace libtovarind::common
