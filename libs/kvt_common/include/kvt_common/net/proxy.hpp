// Outbound proxies: the parsed proxy setting (`ProxyEndpoint`), the errors of everything
// proxy-related (`ProxyConnectError`), and the tunnels through HTTP CONNECT, HTTPS and SOCKS5
// proxies that end in a framed TCP transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kvt_common/result.hpp"
#include "kvt_common/net/tcp.hpp"

namespace kvt_common::proxy {

using Endpoint = boost::asio::ip::tcp::endpoint;

class ProxyConnectError {
 public:
  // In this order.
  enum class Kind {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  // EndOfFile; needed by the result type.
  ProxyConnectError() : ProxyConnectError(Kind::EndOfFile, {}) {}

  static ProxyConnectError io_error(Error e) { return {Kind::IoError, e.message, 0, e}; }
  static ProxyConnectError target_parse_error(std::string text) {
    return {Kind::TargetParseError, std::move(text)};
  }
  // The payloads of these three are the component's own error, kept as its display text.
  static ProxyConnectError http_parse_error(std::string parser_error) {
    return {Kind::HttpParseError, std::move(parser_error)};
  }
  static ProxyConnectError url_parse_scheme(std::string parser_error) {
    return {Kind::UrlParseScheme, std::move(parser_error)};
  }
  static ProxyConnectError native_tls_error(std::string tls_error) {
    return {Kind::NativeTlsError, std::move(tls_error)};
  }
  static ProxyConnectError maximum_response_header_length_exceeded(std::uint64_t length) {
    return {Kind::MaximumResponseHeaderLengthExceeded, {}, length};
  }
  static ProxyConnectError end_of_file() { return {Kind::EndOfFile, {}}; }
  static ProxyConnectError url_bad_scheme(std::string text) {
    return {Kind::UrlBadScheme, std::move(text)};
  }
  static ProxyConnectError no_http_code() { return {Kind::NoHttpCode, {}}; }
  static ProxyConnectError http_code_200(std::uint16_t code) {
    return {Kind::HttpCode200, {}, code};
  }
  static ProxyConnectError address_resolution_failed(std::string address) {
    return {Kind::AddressResolutionFailed, std::move(address)};
  }

  Kind kind() const noexcept { return kind_; }
  // The display text, for example "The HTTP code is not equal 200: 407".
  std::string message() const;
  // The variant name, with the payload's debug form in parentheses.
  std::string debug() const;
  // The underlying cause (IoError, HttpParseError, UrlParseScheme, NativeTlsError): its text.
  std::optional<std::string> source() const;
  // The I/O error of IoError.
  const std::optional<Error>& io() const noexcept { return io_; }
  // The general error value this becomes outside the proxy code: kind Other, the display text.
  Error to_error() const { return Error::other(message()); }

  bool operator==(const ProxyConnectError&) const = default;

 private:
  ProxyConnectError(Kind kind, std::string text, std::uint64_t number = 0,
                    std::optional<Error> io = std::nullopt)
      : kind_(kind), text_(std::move(text)), number_(number), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_;
  std::optional<Error> io_;
};

// Reached only when `.value()` is called on a result that holds a proxy error.
[[noreturn]] void throw_exception_from_error(const ProxyConnectError& e,
                                             const boost::source_location& loc);

template <class T>
using ProxyResult = boost::system::result<T, ProxyConnectError>;

struct ProxyCredentials {
  std::string username;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

// `address` is the URL's host as serialised (an IPv6 host in brackets), with ":" and the port
// when the URL has a port other than the scheme's default. Resolved only when connecting.
struct Http {
  std::string address;
  std::optional<ProxyCredentials> credentials;
  bool operator==(const Http&) const = default;
};
struct Https {
  std::string address;
  std::optional<ProxyCredentials> credentials;
  bool operator==(const Https&) const = default;
};
// Resolved when the endpoint is built.
struct Socks5 {
  Endpoint socket_addr;
  std::optional<ProxyCredentials> credentials;
  bool operator==(const Socks5&) const = default;
};
using ProxyScheme = std::variant<Http, Https, Socks5>;

struct ProxyEndpoint {
  ProxyScheme scheme;
  std::uint64_t timeout_ms = 0;  // limit of each stage of a proxy connection

  // Parses the proxy setting. A text that is not a URL is read again as "socks5://" + text. A
  // SOCKS5 host name is resolved here, synchronously.
  static ProxyResult<ProxyEndpoint> from_url(std::string_view url, std::uint64_t timeout_ms);
  // The same endpoint with its credentials replaced.
  ProxyEndpoint with_credentials(std::string username, std::string password) const;
  const std::optional<ProxyCredentials>& credentials() const;

  bool operator==(const ProxyEndpoint&) const = default;
};

// A proxy URL read by the URL Standard (WHATWG). Its scheme is lower-cased. For "http" and
// "https" (special schemes) a backslash counts as "/", any run of slashes may follow the
// scheme, the host is percent-decoded and goes through IDNA (UTS #46), a host ending in a
// number is an IPv4 address in any of its decimal, octal, hex or shortened forms, written back
// as a.b.c.d, and the default port (80, 443) is dropped. For "socks5" (not special) the host is
// kept as written. An IPv6 host is compressed in brackets. The user name and password are
// percent-encoded by the userinfo set, a "%" kept as it is.
struct ParsedUrl {
  std::string scheme;
  std::string host;                  // serialised host; empty when the URL has an empty host
  std::optional<std::uint16_t> port; // none when absent or the scheme's default
  std::string username;
  std::optional<std::string> password;
  std::string serialized;  // the whole URL text
};

// "The url parse error: {}" for a text that is not a URL; "The url is error: {}" with the
// serialised URL when it has no host.
ProxyResult<ParsedUrl> parse_url(std::string_view text);

// Base64 (standard alphabet, padded) of username ":" password.
std::string basic_auth_value(const ProxyCredentials& credentials);

// The TLS server name of an HTTPS proxy: the host part of `address`; for SOCKS5 the IP address.
ProxyResult<std::string> target_host_text(const ProxyScheme& scheme);

// The host of an HTTP(S) proxy address and its port (default_port when absent or not a port).
// A bracketed IPv6 literal is split after its closing bracket, and its host is given without
// brackets; any other address at its first ":".
std::pair<std::string, std::uint16_t> split_proxy_address(std::string_view address,
                                                          std::uint16_t default_port);

// Resolves an HTTP(S) proxy address synchronously; the first address found.
ProxyResult<Endpoint> proxy_socket_addrs(std::string_view address, std::uint16_t default_port);
ProxyResult<Endpoint> resolve_proxy_address(const ProxyEndpoint& endpoint);

// The host and port of a target text by the SOCKS5 client's rules: a socket-address literal
// gives its IP address; any other text is split at its last ":" (port decimal, optional "+");
// host names of more than 255 bytes are refused. Errors: "Target parse error: Target address is
// invalid: invalid address format" / "... overlong domain".
ProxyResult<std::pair<std::string, std::uint16_t>> connect_target_parts(std::string_view target);

// The CONNECT request: request line, Host, Proxy-Authorization when the scheme has
// credentials, blank line.
std::string connect_request_text(const ProxyScheme& scheme, std::string_view host,
                                 std::uint16_t port);

// The status of a complete HTTP/1.x response head (ending in CR LF CR LF) with at most 16
// headers: HttpParseError for a malformed head or more headers, NoHttpCode, HttpCode200 for
// any status but 200.
ProxyResult<void> check_connect_reply_head(std::string_view head);

// Connects to `target` (host ":" port) through the proxy and returns the framed transport over
// the tunnel; `local` binds the socket to the proxy. Each of the connection to the proxy and
// the tunnel step is limited to the endpoint's timeout_ms ("deadline has elapsed").
boost::asio::awaitable<Result<tcp::TcpTransport>> connect_via_proxy(ProxyEndpoint endpoint,
                                                                    std::string target,
                                                                    std::optional<Endpoint> local);

namespace socks5 {

// A SOCKS5 target: an IP address, or a domain name for the proxy to resolve; and the port.
struct TargetAddr {
  std::variant<boost::asio::ip::address, std::string> host;
  std::uint16_t port = 0;
};

// "Target address is invalid: invalid address format" / "... overlong domain" on failure.
boost::system::result<TargetAddr, std::string> parse_target(std::string_view target);

// The handshake on a connected socket (RFC 1928, with RFC 1929 user name and password when
// `credentials` are given). Errors carry the client's texts ("Proxy server unreachable",
// "General SOCKS server failure", "Connection refused", "username length should between 1 to
// 255", ...).
boost::asio::awaitable<Result<void>> handshake(boost::asio::ip::tcp::socket& socket,
                                               const TargetAddr& target,
                                               const std::optional<ProxyCredentials>& credentials);

// The stream left after the handshake: the socket itself, written one buffer at a time.
class Socks5Stream : public tcp::PlainTcpStream {
 public:
  using PlainTcpStream::PlainTcpStream;
  boost::asio::awaitable<Result<std::size_t>> write_vectored(
      std::span<const tcp::ByteView> buffers) override;
  bool is_write_vectored() const override { return false; }
};

}  // namespace socks5

}  // namespace kvt_common::proxy
