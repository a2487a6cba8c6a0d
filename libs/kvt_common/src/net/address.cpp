#include "kvt_common/net/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/regex.hpp>

#include <charconv>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/config/config.hpp"

namespace kvt_common {
namespace {

const std::regex& ipv4_regex() {
  static const std::regex& re = *new const std::regex(ipv4_address_pattern.begin(), ipv4_address_pattern.end());
  return re;
}

const std::regex& ipv6_regex() {
  static const std::regex& re = *new const std::regex(ipv6_address_pattern.begin(), ipv6_address_pattern.end());
  return re;
}

std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// The separator between host and port: "]:" for a bracketed IPv6 address, ":" for any other
// text with a colon; none for a bare IPv6 address or a text without a colon.
std::optional<std::string_view> port_separator(std::string_view address) {
  if (matches_ipv6_pattern(address)) {
    if (address.starts_with('[')) return "]:";
    return std::nullopt;
  }
  if (address.find(':') != std::string_view::npos) return ":";
  return std::nullopt;
}

// The two parts around the separator when there are exactly two and the port is above 0.
std::optional<std::pair<std::string_view, std::int32_t>> host_and_port(std::string_view address,
                                                                       std::string_view sep) {
  const auto parts = split_all(address, sep);
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_port_number(parts[1]);
  if (!port || *port <= 0) return std::nullopt;
  return std::pair{parts[0], *port};
}

}  // namespace

bool matches_ipv4_pattern(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), ipv4_regex());
}

bool matches_ipv6_pattern(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), ipv6_regex());
}

std::optional<std::int32_t> parse_port_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address) {
  const auto sep = port_separator(address);
  if (!sep) return std::nullopt;
  const auto split = host_and_port(address, *sep);
  if (!split) return std::nullopt;
  std::string host(split->first);
  if (*sep == "]:") host += ']';
  return std::pair{std::move(host), split->second};
}

std::string offset_port(std::string_view address, std::int32_t offset) {
  const auto sep = port_separator(address);
  if (!sep) return std::string(address);
  const auto split = host_and_port(address, *sep);
  if (!split) return std::string(address);
  // In 64 bits, so that no sum wraps around.
  return fmt::format("{}{}{}", split->first, *sep, std::int64_t{split->second} + offset);
}

std::string websocket_url_for(std::string_view target) {
  if (config::get_option("allow-websocket") != "Y") return std::string(target);
  if (target.empty()) return {};
  if (target.starts_with("ws://") || target.starts_with("wss://")) return std::string(target);
  const auto split = split_host_port(target);
  if (!split) return std::string(target);
  const auto& [host, port] = *split;

  const auto rendezvous = split_host_port(config::get_rendezvous_server());
  const std::int64_t r = rendezvous ? rendezvous->second : default_rendezvous_port;
  // The relay server's port is read the same way but decides nothing.
  (void)split_host_port(config::get_option("relay-server"));

  std::int64_t new_port = std::int64_t{port} + 2;
  std::string_view path = "/ws/relay";
  if (port == r) {
    path = "/ws/id";
  } else if (port == r - 1) {
    new_port = std::int64_t{port} + 3;
    path = "/ws/id";
  }

  if (matches_ipv4_pattern(target) || matches_ipv6_pattern(target)) {
    return fmt::format("ws://{}:{}", host, new_port);
  }
  const std::string_view scheme =
      config::get_option("api-server").starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}", scheme, host, path);
}

std::string address_with_port(std::string_view host, std::int32_t port) {
  // Compiled at each call, like the rest of the address it forms for one measurement. The
  // latency test forms the addresses of all its servers on one thread before the first
  // connection is looked at, so this compiler (about ten times faster than std::regex at it)
  // keeps the measurements together.
  std::optional<boost::regex> ipv6;
  try {
    ipv6.emplace(ipv6_address_pattern.begin(), ipv6_address_pattern.end(), boost::regex::ECMAScript);
  } catch (const boost::regex_error&) {
  }
  if (ipv6 && boost::regex_match(host.begin(), host.end(), *ipv6)) {
    if (host.starts_with('[')) return std::string(host);
    return fmt::format("[{}]:{}", host, port);
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

std::string wildcard_dns_name(const boost::asio::ip::tcp::endpoint& target,
                              std::string_view domain) {
  return fmt::format("{}.{}:{}", target.address().to_string(), domain, target.port());
}

boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ipv6_for_ipv4_target(
    boost::asio::ip::tcp::endpoint target, std::string_view domain) {
  namespace asio = boost::asio;
  const std::string name = fmt::format("{}.{}", target.address().to_string(), domain);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, std::to_string(target.port()),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_from_asio(ec);
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) co_return entry.endpoint();
  }
  co_return Error::other(fmt::format("Failed to get ipv6 from {}", domain));
}

}  // namespace kvt_common
