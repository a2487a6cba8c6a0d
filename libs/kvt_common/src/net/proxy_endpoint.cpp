// The proxy setting read into a `ProxyEndpoint`, the proxy errors, and the address helpers of
// the tunnels.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <idn2.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/net/proxy.hpp"
#include "kvt_common/net/socket_client.hpp"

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

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ipv6_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// WHATWG's input clean-up: leading and trailing C0 controls and spaces go, tabs and newlines
// anywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Bytes outside ASCII are percent-encoded as UTF-8, as the WHATWG parser does for user
  // info and paths; a host gets them back through percent-decoding before IDNA.
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (b >= 0x80)
      out += fmt::format("%{:02X}", b);
    else
      out.push_back(c);
  }
  return out;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Why a text with a scheme is still no URL, in the WHATWG parser's words.
std::string diagnose(std::string_view text, std::size_t scheme_end) {
  std::string_view rest = text.substr(scheme_end + 1);
  if (rest.substr(0, 2) != "//") return "invalid URL syntax";
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(host_port.substr(1, close - 1)))
      return "invalid IPv6 address";
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1))))
      return "invalid port number";
    return "invalid URL syntax";
  }
  const std::size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host_port.substr(colon + 1))) return "invalid port number";
  }
  return "invalid domain character";
}

// The host of a special URL: percent-decoded, lower-cased, and through IDNA (UTS #46,
// non-transitional) when it is not plain ASCII.
ProxyResult<std::string> special_domain(std::string_view encoded) {
  std::string decoded;
  for (char c : boost::urls::decode_view(boost::core::string_view(encoded.data(), encoded.size())))
    decoded.push_back(c);
  if (decoded.empty()) return ProxyConnectError::url_parse_scheme("empty host");
  const bool ascii = std::all_of(decoded.begin(), decoded.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string host;
  if (ascii) {
    host = lower_ascii(decoded);
  } else {
    char* out = nullptr;
    const int rc = ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(decoded.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&out),
                                    IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK)
      return ProxyConnectError::url_parse_scheme("invalid international domain name");
    host = out;
    ::idn2_free(out);
  }
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  for (char c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
        forbidden.find(c) != std::string_view::npos)
      return ProxyConnectError::url_parse_scheme("invalid domain character");
  return host;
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

std::optional<std::string> ProxyConnectError::source() const {
  switch (kind_) {
    case Kind::IoError:
    case Kind::HttpParseError:
    case Kind::UrlParseScheme:
    case Kind::NativeTlsError: return text_;
    default: return std::nullopt;
  }
}

void throw_exception_from_error(const ProxyConnectError& e, const boost::source_location& loc) {
  fatal(fmt::format("called value() on a proxy error result at {}:{}: {}", loc.file_name(),
                    loc.line(), e.message()));
}

// ------------------------------------------------------------------------------------------
// URL

ProxyResult<ParsedUrl> parse_url(std::string_view input) {
  std::string text = clean_input(input);
  std::size_t scheme_end = 0;
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return ProxyConnectError::url_parse_scheme("relative URL without a base");
  while (scheme_end < text.size() && scheme_char(text[scheme_end])) ++scheme_end;
  if (scheme_end == text.size() || text[scheme_end] != ':')
    return ProxyConnectError::url_parse_scheme("relative URL without a base");
  for (std::size_t i = 0; i < scheme_end; ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return ProxyConnectError::url_parse_scheme(diagnose(text, scheme_end));
  const boost::urls::url_view& u = *parsed;
  // After an authority the path starts with "/"; Boost.URL also lets "host:12a" through as
  // port 12 and path "a".
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return ProxyConnectError::url_parse_scheme(diagnose(text, scheme_end));

  ParsedUrl out;
  out.scheme = text.substr(0, scheme_end);
  const bool special = is_special(out.scheme);
  if (!u.has_authority()) {
    out.serialized = text;
    return ProxyConnectError::url_bad_scheme(out.serialized);
  }

  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = "[" + u.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipvfuture:
      return ProxyConnectError::url_parse_scheme("invalid IPv6 address");
    case boost::urls::host_type::ipv4:
      out.host = std::string(u.encoded_host());
      break;
    default:
      if (special) {
        auto domain = special_domain(std::string_view(u.encoded_host()));
        if (!domain) return domain.error();
        out.host = std::move(*domain);
      } else {
        out.host = std::string(u.encoded_host());
      }
  }
  if (special && out.host.empty()) return ProxyConnectError::url_parse_scheme("empty host");

  if (u.has_port() && !u.port().empty()) {
    const std::string_view port(u.port());
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return ProxyConnectError::url_parse_scheme("invalid port number");
    if (default_port(out.scheme) != value) out.port = static_cast<std::uint16_t>(value);
  }
  if (u.has_userinfo()) {
    out.username = std::string(u.encoded_user());
    if (u.has_password() && !u.encoded_password().empty())
      out.password = std::string(u.encoded_password());
  }

  std::string path(u.encoded_path());
  if (special && path.empty()) path = "/";
  out.serialized = out.scheme + "://";
  if (!out.username.empty() || out.password) {
    out.serialized += out.username;
    if (out.password) out.serialized += ":" + *out.password;
    out.serialized += "@";
  }
  out.serialized += out.host;
  if (out.port) out.serialized += fmt::format(":{}", *out.port);
  out.serialized += path;
  if (u.has_query()) out.serialized += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out.serialized += "#" + std::string(u.encoded_fragment());
  return out;
}

// ------------------------------------------------------------------------------------------
// Endpoint

ProxyResult<ProxyEndpoint> ProxyEndpoint::from_url(std::string_view url, std::uint64_t timeout_ms) {
  ProxyResult<ParsedUrl> parsed = parse_url(url);
  if (!parsed && parsed.error().kind() == ProxyConnectError::Kind::UrlParseScheme)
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
    asio::io_context ctx(1);
    asio::ip::tcp::resolver resolver(ctx);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(parsed->port.value_or(1080)),
                                    asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return ProxyConnectError::io_error(error_from_asio(ec));
    if (results.empty()) return ProxyConnectError::url_parse_scheme("empty host");
    endpoint.scheme = Socks5{results.begin()->endpoint(), std::nullopt};
  } else {
    return ProxyConnectError::url_bad_scheme(parsed->scheme);
  }
  if (parsed->password) endpoint = endpoint.with_credentials(parsed->username, *parsed->password);
  endpoint.timeout_ms = timeout_ms;
  return endpoint;
}

ProxyEndpoint ProxyEndpoint::with_credentials(std::string username, std::string password) const {
  ProxyEndpoint out = *this;
  std::visit(
      [&](auto& s) { s.credentials = ProxyCredentials{std::move(username), std::move(password)}; },
      out.scheme);
  return out;
}

const std::optional<ProxyCredentials>& ProxyEndpoint::credentials() const {
  return std::visit([](const auto& s) -> const std::optional<ProxyCredentials>& {
    return s.credentials;
  }, scheme);
}

std::string basic_auth_value(const ProxyCredentials& credentials) {
  const std::string plain = credentials.username + ":" + credentials.password;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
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
    const std::size_t close = address.find(']');
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) port_text = address.substr(close + 2);
  } else if (const std::size_t colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  const std::optional<std::uint16_t> port =
      port_text ? socket_client::parse_port(*port_text) : std::nullopt;
  return {std::string(host), port.value_or(default_port)};
}

ProxyResult<Endpoint> proxy_socket_addrs(std::string_view address, std::uint16_t default_port) {
  const auto [host, port] = split_proxy_address(address, default_port);
  asio::io_context ctx(1);
  asio::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port),
                                  asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return ProxyConnectError::io_error(error_from_asio(ec));
  if (results.empty()) return ProxyConnectError::address_resolution_failed(std::string(address));
  return results.begin()->endpoint();
}

// ------------------------------------------------------------------------------------------
// CONNECT

namespace socks5 {

boost::system::result<TargetAddr, std::string> parse_target(std::string_view target) {
  if (auto literal = socket_client::parse_socket_addr(target))
    return TargetAddr{literal->address(), literal->port()};
  const std::size_t colon = target.rfind(':');
  const std::optional<std::uint16_t> port =
      colon == std::string_view::npos ? std::nullopt
                                      : socket_client::parse_port(target.substr(colon + 1));
  if (!port)
    return {boost::system::in_place_error, "Target address is invalid: invalid address format"};
  const std::string_view host = target.substr(0, colon);
  if (host.size() > 255)
    return {boost::system::in_place_error, "Target address is invalid: overlong domain"};
  return TargetAddr{std::string(host), *port};
}

}  // namespace socks5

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
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", h, port);
  const auto& credentials =
      std::visit([](const auto& s) -> const std::optional<ProxyCredentials>& {
        return s.credentials;
      }, scheme);
  if (credentials)
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", basic_auth_value(*credentials));
  request += "\r\n";
  return request;
}

}  // namespace kvt_common::proxy
