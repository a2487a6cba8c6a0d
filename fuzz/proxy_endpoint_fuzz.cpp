// Fuzzes the proxy-setting reader: the URL parser, and the endpoint built from an http or https
// URL. Every input must give a URL or an error without crashing; a URL's serialisation must read
// back to the same URL; its user name and password must hold nothing the userinfo set encodes;
// and an endpoint written out as a URL must read back to the same endpoint. SOCKS5 endpoints are
// not built here: building one resolves the host, and no fuzz input may reach a name server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvt_common/net/proxy.hpp"

namespace px = kvt_common::proxy;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// What percent-encoding by the userinfo set leaves: printable ASCII outside that set, and "%".
bool plain_userinfo(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    if (std::string_view("\"#<>?`{}/:;=@[\\]^|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool same_url(const px::ParsedUrl& a, const px::ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
         a.username == b.username && a.password == b.password && a.serialized == b.serialized;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);

  // The reading from_url makes: the text, and "socks5://" + text when the text has no scheme.
  // A text with a scheme that fails keeps its own error, and from_url gives it as it is (before
  // anything is resolved).
  bool first_reading = true;
  auto parsed = px::parse_url(input);
  if (!parsed && parsed.error().kind() == px::ProxyConnectError::Kind::UrlParseScheme) {
    if (parsed.error().message() != "The url parse error: relative URL without a base") {
      const auto endpoint = px::ProxyEndpoint::from_url(input, 1000);
      if (endpoint || endpoint.error().message() != parsed.error().message())
        fail("a text with a scheme was not given its own parser error", input);
      return 0;
    }
    first_reading = false;
    parsed = px::parse_url("socks5://" + std::string(input));
  }
  if (!parsed) {
    const auto kind = parsed.error().kind();
    if (kind != px::ProxyConnectError::Kind::UrlParseScheme &&
        kind != px::ProxyConnectError::Kind::UrlBadScheme)
      fail("parse_url gave an error of another kind", input);
    return 0;
  }

  const auto again = px::parse_url(parsed->serialized);
  if (!again) fail("a serialised URL does not read back", input);
  if (!same_url(*parsed, *again)) fail("a serialised URL reads back as another URL", input);
  if (!plain_userinfo(parsed->username) || !plain_userinfo(parsed->password.value_or("")))
    fail("user information holds a character the userinfo set encodes", input);

  if (!first_reading || (parsed->scheme != "http" && parsed->scheme != "https")) return 0;
  const auto endpoint = px::ProxyEndpoint::from_url(input, 1000);
  if (!endpoint) fail("an http(s) URL gives no endpoint", input);
  const auto* http = std::get_if<px::Http>(&endpoint->scheme);
  const auto* https = std::get_if<px::Https>(&endpoint->scheme);
  if ((parsed->scheme == "http") != (http != nullptr) || (http == nullptr) == (https == nullptr))
    fail("the endpoint's kind is not the URL's scheme", input);
  std::string printed = parsed->scheme + "://";
  if (const auto& c = endpoint->credentials()) printed += c->username + ":" + c->password + "@";
  printed += http != nullptr ? http->address : https->address;
  // Checked before from_url reads it: a text that failed would be retried as a SOCKS5 host.
  const auto reparsed = px::parse_url(printed);
  if (!reparsed || reparsed->scheme != parsed->scheme)
    fail("an endpoint written as a URL does not read back", input);
  const auto endpoint_again = px::ProxyEndpoint::from_url(printed, 1000);
  if (!endpoint_again || !(*endpoint_again == *endpoint))
    fail("an endpoint written as a URL reads back as another endpoint", input);
  if (!px::target_host_text(endpoint->scheme)) fail("no TLS server name for an endpoint", input);
  return 0;
}
