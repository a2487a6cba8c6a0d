// Outbound TCP sockets: bound sockets with address reuse, and the direct framed connection to a
// rendezvous server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvt_common/result.hpp"
#include "kvt_common/net/tcp.hpp"

namespace kvt_common::socket_client {

using Endpoint = boost::asio::ip::tcp::endpoint;

// An unconnected TCP socket of `local`'s family (close-on-exec, non-blocking, no SIGPIPE),
// with SO_REUSEPORT and SO_REUSEADDR set (failures of those two are ignored), bound to `local`.
// Lets a later connection start from the very address and port of an earlier one.
Result<boost::asio::ip::tcp::socket> new_bound_socket(const boost::asio::any_io_executor& ex,
                                                      const Endpoint& local);

// The unspecified address of `peer`'s family with port 0.
Endpoint unspecified_for(const Endpoint& peer);

// A decimal port 0..65535, an optional leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A socket-address literal: "192.0.2.7:21116" or "[2001:db8::1]:21116" (decimal port).
std::optional<Endpoint> parse_socket_addr(std::string_view text);
// The standard text form: dotted decimal, or the IPv6 address in brackets, then ":" and port.
std::string endpoint_text(const Endpoint& endpoint);

// The addresses a target text stands for: a socket-address literal stands for itself; any
// other text is split at its last ":" into a host and a port (0..65535), and the host (unless
// it is an IP literal) is looked up by the system resolver on the blocking pool, within
// `timeout_ms` ("deadline has elapsed" after it; the lookup is abandoned then). Resolver errors
// are returned.
boost::asio::awaitable<Result<std::vector<Endpoint>>> resolve_target(std::string target,
                                                                     std::uint64_t timeout_ms);

// The attempts of connect_framed_tcp over a given list of addresses; `shown` is the target text
// of the "Failed to connect to {}" error.
boost::asio::awaitable<Result<tcp::TcpTransport>> connect_first(std::vector<Endpoint> addresses,
                                                                std::optional<Endpoint> local,
                                                                std::uint64_t timeout_ms,
                                                                std::string shown);

using Target = std::variant<Endpoint, std::string>;

// Looks `target` up as `resolve_target` does, within `timeout_ms`, then tries each of its
// addresses in turn: a socket bound to `local` (or to the unspecified address of that
// address's family), connected within `timeout_ms` of the start of the attempt; a failed or
// expired attempt goes on with the next address. The first connection
// becomes the transport (TCP_NODELAY on). With no address left: "Failed to connect to {target}".
boost::asio::awaitable<Result<tcp::TcpTransport>> connect_framed_tcp(Target target,
                                                                     std::optional<Endpoint> local,
                                                                     std::uint64_t timeout_ms);

}  // namespace kvt_common::socket_client
