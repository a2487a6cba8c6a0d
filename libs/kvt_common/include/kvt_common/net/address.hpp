// Address texts of rendezvous servers: "host:port" with a host name, an IPv4 address or a
// bracketed IPv6 address, and the WebSocket URL that stands for such a target. The helpers never
// fail: what they cannot read they hand back unchanged, or report as nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kvt_common/build_settings.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common {

inline constexpr std::int32_t default_rendezvous_port = 21116;

// Four dotted-decimal octets, optionally ":" and digits; matched against the whole text.
inline constexpr std::string_view ipv4_address_pattern =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
// Hexadecimal groups joined by one or two colons, bare or in brackets followed by ":" and digits.
inline constexpr std::string_view ipv6_address_pattern =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";

// Whether the whole text is in the language of its pattern above; one pass over the text, at
// any length.
bool matches_ipv4_pattern(std::string_view text);
bool matches_ipv6_pattern(std::string_view text);

// A port text read as a signed 32-bit decimal number ("+" or "-" allowed in front); none when it
// is no such number.
std::optional<std::int32_t> parse_port_number(std::string_view text);

// Host and port of "host:port" or "[v6]:port" (the host keeps its brackets); the port must be
// above 0. Nothing for any other text, a bare IPv6 address included.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address);

// The address with `offset` added to its port, or the address unchanged when it has no usable
// port. The sum is not limited to 65535.
std::string offset_port(std::string_view address, std::int32_t offset);

// The WebSocket URL for a target when "allow-websocket" is "Y", else the target unchanged; the
// settings are read at each call.
std::string websocket_url_for(std::string_view target);

// The address to connect to for a server text: the text itself when it carries a port, else the
// text with `port` added (in brackets for a bare IPv6 literal).
std::string address_with_port(std::string_view host, std::int32_t port);

// The host name under the wildcard-DNS `domain` that answers with an IPv6 address for `target`:
// "<ip>.<domain>:<port>".
std::string wildcard_dns_name(const boost::asio::ip::tcp::endpoint& target,
                              std::string_view domain);

// Resolves `wildcard_dns_name` and gives its first IPv6 answer; the resolver's error, or
// "Failed to get ipv6 from <domain>" when there is none.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ipv6_for_ipv4_target(
    boost::asio::ip::tcp::endpoint target,
    std::string_view domain = build_settings::wildcard_dns_domain());

}  // namespace kvt_common
