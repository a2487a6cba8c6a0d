// A small STUN client (RFC 5389): one Binding request over UDP, answered with the address and
// port the server saw the request come from.
//
// The request carries a SOFTWARE attribute naming this client and is sent again every second
// until an answer arrives or the overall time-out (10 s) runs out. Answers are read from
// XOR-MAPPED-ADDRESS, or from MAPPED-ADDRESS when an older server sends only that. Datagrams
// that are not an answer to our request (too short, another transaction, not STUN at all, or
// malformed) are ignored while the request is pending.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/result.hpp"

namespace libtovarind::common {

using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
// The text of the SOFTWARE attribute of our requests.
inline constexpr std::string_view stun_software = "Tovarind service STUN client";

struct StunQuerySettings {
  std::chrono::milliseconds overall_timeout{10000};
  std::chrono::milliseconds retransmit_interval{1000};
};

// A Binding request with the given transaction id and a SOFTWARE attribute.
std::vector<std::uint8_t> build_stun_binding_request(const StunTransactionId& id,
                                                     std::string_view software = stun_software);

enum class StunReplyKind {
  Mapped,         // a success response of our transaction; `address` holds the mapped address
  ErrorResponse,  // an error response of our transaction; `detail` holds its code and reason
  NotOurs,        // not a STUN response to our transaction (short, other cookie or id, a request)
  Malformed,      // our transaction, but the message is broken or carries no mapped address
};

struct StunReply {
  StunReplyKind kind = StunReplyKind::NotOurs;
  std::optional<boost::asio::ip::udp::endpoint> address;
  std::string detail;  // why, for every kind but Mapped
};

// Reads one datagram received in answer to the Binding request `id`.
StunReply parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                      const StunTransactionId& id);

// Sends a Binding request to `server` from `socket` (open, bound, not yet connected) and waits
// for the mapped address. Errors: an error response ("STUN error response: 420 ..."), a socket
// error, or the overall time-out ("deadline has elapsed"; the refusal when the server's host
// answered with ICMP port-unreachable).
boost::asio::awaitable<kvt_common::Result<boost::asio::ip::udp::endpoint>> stun_binding_query(
    boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp::endpoint& server,
    StunQuerySettings settings = {});

}  // namespace libtovarind::common
