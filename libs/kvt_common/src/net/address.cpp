#include "kvt_common/net/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/config/config.hpp"

namespace kvt_common {
namespace {

// The two address patterns are matched by hand: both are simple regular languages, and a
// backtracking regex engine recurses once per character of the text, which a long server text
// from a rendezvous server or a settings file turns into a stack overflow. Each reader below
// walks the text once, left to right, and accepts exactly what its pattern accepts.

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// \d+ : one or more of 0-9 and nothing else.
bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_decimal_digit(c)) return false;
  }
  return true;
}

// (?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?) : one to three digits of value 0..255 (leading zeros
// allowed, as in "007" or "09").
bool is_octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || !all_decimal_digits(text)) return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

// ([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4} : runs of one to four hexadecimal digits joined by
// runs of one or two colons, at least two digit runs, digits at both ends. Each run ends where
// the other kind of character starts, so the runs are read greedily without going back.
bool is_hex_group_list(std::string_view text) {
  std::size_t at = 0;
  int groups = 0;
  for (;;) {
    const std::size_t digits_from = at;
    while (at < text.size() && is_hex_digit(text[at])) ++at;
    const std::size_t digits = at - digits_from;
    if (digits < 1 || digits > 4) return false;
    ++groups;
    if (at == text.size()) return groups >= 2;
    const std::size_t colons_from = at;
    while (at < text.size() && text[at] == ':') ++at;
    const std::size_t colons = at - colons_from;
    if (colons < 1 || colons > 2) return false;
  }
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
  // Four octets joined by dots, then optionally ":" and digits.
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && !all_decimal_digits(text.substr(colon + 1))) return false;
  std::string_view dotted = text.substr(0, colon);
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = dotted.find('.');
    if ((dot == std::string_view::npos) != (octet == 3)) return false;
    if (!is_octet(dotted.substr(0, dot))) return false;
    if (dot != std::string_view::npos) dotted.remove_prefix(dot + 1);
  }
  return true;
}

bool matches_ipv6_pattern(std::string_view text) {
  // The bare form, or "[" + the bare form + "]:" + digits.
  if (!text.starts_with('[')) return is_hex_group_list(text);
  const auto close = text.find(']');
  if (close == std::string_view::npos || close + 1 == text.size() || text[close + 1] != ':')
    return false;
  return is_hex_group_list(text.substr(1, close - 1)) && all_decimal_digits(text.substr(close + 2));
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
  // The latency test forms the addresses of all its servers on one thread before the first
  // connection is looked at; the match compiles nothing, so the measurements stay together.
  if (matches_ipv6_pattern(host)) {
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
