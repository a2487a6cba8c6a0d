// The proxy setting read into a `ProxyEndpoint`, the proxy errors, and the address helpers of
// the tunnels.
#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include "kvt_common/net/lookup.hpp"
#include "kvt_common/net/proxy.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "url.hpp"

namespace kvt_common::proxy {

namespace asio = boost::asio;

namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Takes the address without brackets, so "::1" passes and "[::1]" does not; connect_request_text
// relies on this to avoid bracketing a host twice.
bool is_ipv6_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Errors

std::string ProxyConnectError::message() const {
  switch (kind_) {
    case Kind::IoError: return fmt::format("IO Error: {}", text_);
    case Kind::TargetParseError: return fmt::format("Target parse error: {}", text_);
    case Kind::HttpParseError: return fmt::format("HTTP parse error: {}", text_);
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number_);
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return fmt::format("The url is error: {}", text_);
    case Kind::UrlParseScheme: return fmt::format("The url parse error: {}", text_);
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    // Despite its name, this kind means a status other than 200: check_connect_reply_head creates
    // it with the code it received, so a 407 reads "The HTTP code is not equal 200: 407".
    case Kind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number_);
    case Kind::AddressResolutionFailed:
      return fmt::format("The proxy address resolution failed: {}", text_);
    case Kind::NativeTlsError: return fmt::format("The native tls error: {}", text_);
  }
  return {};
}

std::string ProxyConnectError::debug() const {
  switch (kind_) {
    case Kind::IoError: return fmt::format("IoError({})", quoted(text_));
    case Kind::TargetParseError: return fmt::format("TargetParseError({})", quoted(text_));
    case Kind::HttpParseError: return fmt::format("HttpParseError({})", quoted(text_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", number_);
    case Kind::EndOfFile: return "EndOfFile";
    case Kind::UrlBadScheme: return fmt::format("UrlBadScheme({})", quoted(text_));
    case Kind::UrlParseScheme: return fmt::format("UrlParseScheme({})", quoted(text_));
    case Kind::NoHttpCode: return "NoHttpCode";
    case Kind::HttpCode200: return fmt::format("HttpCode200({})", number_);
    case Kind::AddressResolutionFailed:
      return fmt::format("AddressResolutionFailed({})", quoted(text_));
    case Kind::NativeTlsError: return fmt::format("NativeTlsError({})", quoted(text_));
  }
  return {};
}

// Hands out the text of four kinds as the underlying cause. TargetParseError, UrlBadScheme and
// AddressResolutionFailed use text_ in their messages too but give nullopt here, and so does a new
// kind until it is listed.
std::optional<std::string> ProxyConnectError::source() const {
  switch (kind_) {
    case Kind::IoError:
    case Kind::HttpParseError:
    case Kind::UrlParseScheme:
    case Kind::NativeTlsError: return text_;
    default: return std::nullopt;
  }
}

// boost::system::result finds this overload by argument-dependent lookup when value() is called on
// a result that holds an error, so callers must test the result first. The location is that of the
// value() call.
void throw_exception_from_error(const ProxyConnectError& e, const boost::source_location& loc) {
  fatal(fmt::format("called value() on a proxy error result at {}:{}: {}", loc.file_name(),
                    loc.line(), e.message()));
}

// ------------------------------------------------------------------------------------------
// URL

ProxyResult<ParsedUrl> parse_url(std::string_view input) {
  auto parsed = url::parse(input);
  if (!parsed) return ProxyConnectError::url_parse_scheme(parsed.error());
  ParsedUrl out;
  // href() needs the whole URL, so it is taken before scheme and host are moved out below. The
  // text also serves the error for a URL without a host.
  out.serialized = parsed->href();
  if (!parsed->host) return ProxyConnectError::url_bad_scheme(out.serialized);
  out.scheme = std::move(parsed->scheme);
  out.host = std::move(*parsed->host);
  out.port = parsed->port;
  out.username = std::move(parsed->username);
  // An empty password stays unset, and from_url attaches credentials only when a password is set,
  // so a username alone leads to none.
  if (!parsed->password.empty()) out.password = std::move(parsed->password);
  return out;
}

// ------------------------------------------------------------------------------------------
// Endpoint

ProxyResult<ProxyEndpoint> ProxyEndpoint::from_url(std::string_view url, std::uint64_t timeout_ms) {
  ProxyResult<ParsedUrl> parsed = parse_url(url);
  // A bare "host:port" is a SOCKS5 proxy. A text that names its scheme keeps its own error:
  // read again behind "socks5://", the scheme would become the host name, and the record's
  // credentials would go to whatever that name resolves to.
  if (!parsed && parsed.error().kind() == ProxyConnectError::Kind::UrlParseScheme &&
      !kvt_common::url::has_scheme(url))
    parsed = parse_url("socks5://" + std::string(url));
  if (!parsed) return parsed.error();

  std::string address = parsed->host;
  if (parsed->port) address += fmt::format(":{}", *parsed->port);
  ProxyEndpoint endpoint;
  if (parsed->scheme == "http") {
    endpoint.scheme = Http{address, std::nullopt};
  } else if (parsed->scheme == "https") {
    endpoint.scheme = Https{address, std::nullopt};
  } else if (parsed->scheme == "socks5") {
    std::string host = parsed->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) return ProxyConnectError::url_parse_scheme("empty host");
    Result<std::vector<Endpoint>> results =
        lookup::resolve_here(host, parsed->port.value_or(1080));
    if (!results) return ProxyConnectError::io_error(results.error());
    if (results->empty()) return ProxyConnectError::url_parse_scheme("empty host");
    endpoint.scheme = Socks5{results->front(), std::nullopt};
  } else {
    return ProxyConnectError::url_bad_scheme(parsed->scheme);
  }
  if (parsed->password) endpoint = endpoint.with_credentials(parsed->username, *parsed->password);
  endpoint.timeout_ms = timeout_ms;
  return endpoint;
}

ProxyEndpoint ProxyEndpoint::with_credentials(std::string username, std::string password) const {
  ProxyEndpoint out = *this;
  // visit calls the lambda once, for the alternative held, so each string is moved once.
  // Credentials already present are replaced, while *this stays as it was.
  std::visit(
      [&](auto& s) { s.credentials = ProxyCredentials{std::move(username), std::move(password)}; },
      out.scheme);
  return out;
}

const std::optional<ProxyCredentials>& ProxyEndpoint::credentials() const {
  // The spelled-out return type keeps this a reference into scheme. A deduced type would make a
  // copy, and the function would return a reference to a dead temporary. The reference lasts no
  // longer than the alternative now held.
  return std::visit([](const auto& s) -> const std::optional<ProxyCredentials>& {
    return s.credentials;
  }, scheme);
}

std::string basic_auth_value(const ProxyCredentials& credentials) {
  const std::string plain = credentials.username + ":" + credentials.password;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length macro counts the closing NUL: "user:pass" is 9 bytes and encodes to 12 characters,
  // so the buffer gets 13 and the resize below cuts it back to 12.
  std::string out(sodium_base64_ENCODED_LEN(plain.size(), variant), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

ProxyResult<std::string> target_host_text(const ProxyScheme& scheme) {
  if (const Socks5* s = std::get_if<Socks5>(&scheme)) return s->socket_addr.address().to_string();
  const std::string& address =
      std::holds_alternative<Http>(scheme) ? std::get<Http>(scheme).address
                                           : std::get<Https>(scheme).address;
  // A bracketed IPv6 host ends at its bracket, not at the first ":" inside it.
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(0, close + 1);
  }
  return address.substr(0, address.find(':'));
}

std::pair<std::string, std::uint16_t> split_proxy_address(std::string_view address,
                                                          std::uint16_t default_port) {
  std::string_view host = address;
  std::optional<std::string_view> port_text;
  if (!address.empty() && address.front() == '[' &&
      (address.back() == ']' || address.find("]:") != std::string_view::npos)) {
    // For "[::1]:8080" the bracket closes at index 4: the host is the 3 characters from index 1,
    // "::1", and the port text starts at index 6, past the "]:".
    const std::size_t close = address.find(']');
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) port_text = address.substr(close + 2);
  } else if (const std::size_t colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  // A missing port and one that parse_port refuses both end in default_port: with a default of 80,
  // "proxy:99999" gives 80.
  const std::optional<std::uint16_t> port =
      port_text ? socket_client::parse_port(*port_text) : std::nullopt;
  return {std::string(host), port.value_or(default_port)};
}

ProxyResult<Endpoint> proxy_socket_addrs(std::string_view address, std::uint16_t default_port) {
  const auto [host, port] = split_proxy_address(address, default_port);
  Result<std::vector<Endpoint>> results = lookup::resolve_here(host, port);
  if (!results) return ProxyConnectError::io_error(results.error());
  if (results->empty()) return ProxyConnectError::address_resolution_failed(std::string(address));
  return results->front();
}

// ------------------------------------------------------------------------------------------
// CONNECT

namespace socks5 {

boost::system::result<TargetAddr, std::string> parse_target(std::string_view target) {
  // A literal IP address is tried first, so that it is passed on as an address and not as a domain
  // name. An IPv6 address needs its brackets to count as one.
  if (auto literal = socket_client::parse_socket_addr(target))
    return TargetAddr{literal->address(), literal->port()};
  const std::size_t colon = target.rfind(':');
  const std::optional<std::uint16_t> port =
      colon == std::string_view::npos ? std::nullopt
                                      : socket_client::parse_port(target.substr(colon + 1));
  if (!port)
    return {boost::system::in_place_error, "Target address is invalid: invalid address format"};
  const std::string_view host = target.substr(0, colon);
  // SOCKS5 sends the length of a domain name in one octet, hence at most 255.
  if (host.size() > 255)
    return {boost::system::in_place_error, "Target address is invalid: overlong domain"};
  return TargetAddr{std::string(host), *port};
}

}  // namespace socks5

// Splits "[::1]:443" into "::1" and 443. The brackets are gone from the host, and
// connect_request_text puts them back.
ProxyResult<std::pair<std::string, std::uint16_t>> connect_target_parts(std::string_view target) {
  auto parsed = socks5::parse_target(target);
  if (!parsed) return ProxyConnectError::target_parse_error(parsed.error());
  if (const auto* ip = std::get_if<asio::ip::address>(&parsed->host))
    return std::pair(ip->to_string(), parsed->port);
  return std::pair(std::get<std::string>(parsed->host), parsed->port);
}

std::string connect_request_text(const ProxyScheme& scheme, std::string_view host,
                                 std::uint16_t port) {
  const std::string h = is_ipv6_literal(host) ? fmt::format("[{}]", host) : std::string(host);
  // Both arguments are used twice, so the request line and the Host header name the same target:
  // "::1" and 443 give "CONNECT [::1]:443 HTTP/1.1".
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", h, port);
  const auto& credentials =
      std::visit([](const auto& s) -> const std::optional<ProxyCredentials>& {
        return s.credentials;
      }, scheme);
  if (credentials)
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", basic_auth_value(*credentials));
  // The empty line ends the request head, so a further header has to be added before it.
  request += "\r\n";
  return request;
}

}  // namespace kvt_common::proxy
