// Fuzzes the address helpers with server texts of any length: the two pattern matchers, the port
// reader, the host-and-port split, the port offset, the WebSocket URL and the address with the
// default port added. None may crash, throw or recurse with the text's length. On texts short
// enough for std::regex's recursive matcher the matchers must accept exactly what the patterns
// compiled by std::regex accept, and the helpers must decide as the patterns decide; at every
// length the split, the offset and the WebSocket URL must agree with one another.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_home.hpp"
#include "kvt_common/net/address.hpp"
#include "kvt_common/config/config.hpp"

namespace {

namespace kc = kvt_common;

// Texts up to this length are also matched by std::regex, which recurses once per character.
constexpr std::size_t regex_safe_length = 64;

const std::regex& ipv4_regex() {
  static const std::regex& re =
      *new std::regex(kc::ipv4_address_pattern.begin(), kc::ipv4_address_pattern.end());
  return re;
}

const std::regex& ipv6_regex() {
  static const std::regex& re =
      *new std::regex(kc::ipv6_address_pattern.begin(), kc::ipv6_address_pattern.end());
  return re;
}

void check(bool holds, const char* what, std::string_view text) {
  if (!holds) fuzz_support::fail(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_temporary_home();
  // The WebSocket URL is formed only with this setting; the stored server's port is 21116.
  kc::config::set_option("allow-websocket", "Y");
  kc::config::set_option("custom-rendezvous-server", "rs.tovarind.example:21116");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);

  const bool v4 = kc::matches_ipv4_pattern(text);
  const bool v6 = kc::matches_ipv6_pattern(text);
  if (text.size() <= regex_safe_length) {
    check(v4 == std::regex_match(text, ipv4_regex()), "the IPv4 matcher differs from its pattern",
          text);
    check(v6 == std::regex_match(text, ipv6_regex()), "the IPv6 matcher differs from its pattern",
          text);
  }

  (void)kc::parse_port_number(text);

  // The address to connect to: decided by the IPv6 pattern alone.
  const std::string with_port = kc::address_with_port(text, 21116);
  std::string expected;
  if (v6)
    expected = text.starts_with('[') ? text : "[" + text + "]:21116";
  else
    expected = text.find(':') != std::string::npos ? text : text + ":21116";
  check(with_port == expected, "address_with_port does not follow the IPv6 pattern", text);

  // A bare text of the IPv6 pattern has no port to take; any split has a positive port, and the
  // offset writes it back after the host.
  const auto split = kc::split_host_port(text);
  if (v6 && !text.starts_with('['))
    check(!split, "a bare IPv6 text was split", text);
  if (split) {
    check(split->second > 0, "a split without a positive port", text);
    const std::string lowered = split->first + ":" + std::to_string(std::int64_t{split->second} - 1);
    check(kc::offset_port(text, -1) == lowered, "offset_port differs from the split", text);
  } else {
    check(kc::offset_port(text, -1) == text, "offset_port changed a text without a port", text);
  }
  (void)kc::offset_port(text, INT32_MAX);
  (void)kc::offset_port(text, INT32_MIN);

  // The WebSocket URL: a host name gets a path, an IPv4 or IPv6 text a port; a text without a
  // port, or one that is already a URL, stays as it is.
  const std::string url = kc::websocket_url_for(text);
  if (text.starts_with("ws://") || text.starts_with("wss://") || !split) {
    check(url == text, "websocket_url_for changed a text it cannot split", text);
  } else if (v4 || v6) {
    const std::int64_t port = split->second;
    const std::int64_t new_port = port == 21115 ? port + 3 : port + 2;
    check(url == "ws://" + split->first + ":" + std::to_string(new_port),
          "websocket_url_for: wrong URL for an address", text);
  } else {
    const char* path = split->second == 21116 || split->second == 21115 ? "/ws/id" : "/ws/relay";
    check(url == "ws://" + split->first + path, "websocket_url_for: wrong URL for a host name",
          text);
  }
  return 0;
}
