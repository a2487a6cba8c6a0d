// The tunnels through HTTP CONNECT, HTTPS and SOCKS5 proxies.
#include "kvt_common/net/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/net/buffered_stream.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/net/lookup.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "kvt_common/net/timeout.hpp"
#include "kvt_common/net/tls.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::proxy {

KVT_LOG_TARGET("kvt_common::proxy");

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
namespace kt = kvt_common::tcp;

namespace {

// Limit in bytes, tested after each piece: a head of 4096 bytes passes, and one of 4097 is
// refused.
constexpr std::size_t max_reply_head = 4096;

using StreamResult = Result<std::unique_ptr<kt::ByteStream>>;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Sets no time limit of its own; connect_via_proxy wraps it in one. Both references must outlive
// the awaited connect.
awaitable<Result<void>> connect_socket(tcp::socket& socket, const Endpoint& peer) {
  auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_from_asio(ec);
  co_return Result<void>();
}

// Reads the reply head line by line through the read buffer, so whatever the proxy sent behind
// the blank line stays buffered for the tunnel.
template <class Stream>
awaitable<ProxyResult<void>> read_connect_reply(BufferedStream<Stream>& s) {
  std::string t;
  for (;;) {
    // Marks where this pass began. If nothing was added by the end of the pass, the proxy has
    // closed the stream.
    const std::size_t line_start = t.size();
    bool line_end = false;
    // A line is taken in buffer-sized pieces and given up once the head is too long, so a proxy
    // that never sends a line end cannot make the head grow without bound.
    while (!line_end && t.size() <= max_reply_head) {
      Result<kt::ByteView> available = co_await s.fill_buf();
      if (!available) co_return ProxyConnectError::io_error(available.error());
      // An empty buffer means end of stream. A partial line read so far is kept, and the next
      // pass, which adds nothing, reports the end of file.
      if (available->empty()) break;
      const std::string_view chunk = bytes_codec::as_text(*available);
      const std::size_t lf = chunk.find('\n');
      // Takes the line feed too, but nothing behind it: for "OK\r\nX" lf is 3 and take is 4, so
      // "X" stays buffered. The text is copied before consume because chunk is just a view of the
      // buffered bytes.
      const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      t.append(chunk.substr(0, take));
      s.consume(take);
      line_end = lf != std::string_view::npos;
    }
    if (t.size() == line_start) co_return ProxyConnectError::end_of_file();
    if (t.size() > max_reply_head)
      co_return ProxyConnectError::maximum_response_header_length_exceeded(t.size());
    // Checked once per line, not per piece, because a multi-byte character may be split between
    // two pieces. Earlier lines have passed already, so the check starts at line_start.
    if (!utf8::is_valid(std::string_view(t).substr(line_start)))
      co_return ProxyConnectError::io_error(
          Error::invalid_data("stream did not contain valid UTF-8"));
    // The head ends when an empty line follows another line. A first line of just "\r\n" makes two
    // bytes, so reading goes on.
    if (t.size() >= 4 && t.ends_with("\r\n\r\n")) break;
  }
  co_return check_connect_reply_head(t);
}

// Sends the CONNECT request and judges the reply, for plain and TLS streams alike. The target is
// parsed first, so a malformed one fails before a byte is sent.
template <class Stream>
awaitable<Result<void>> connect_exchange(BufferedStream<Stream>& s, const ProxyScheme& scheme,
                                         const std::string& target) {
  auto parts = connect_target_parts(target);
  if (!parts) co_return parts.error().to_error();
  const std::string request = connect_request_text(scheme, parts->first, parts->second);
  kt::ByteView pending = bytes_codec::as_bytes(request);
  // A write may take part of the bytes, so the loop goes on with the rest. A write of zero bytes
  // is an error, since it would otherwise repeat without progress.
  while (!pending.empty()) {
    Result<std::size_t> n = co_await s.write(pending);
    if (!n) co_return n.error();
    if (*n == 0) co_return bytes_codec::write_zero();
    pending = pending.subspan(*n);
  }
  // The request has to be on its way before the reply is awaited; if part of it were held back,
  // both sides would wait for each other.
  if (Result<void> r = co_await s.flush(); !r) co_return r;
  ProxyResult<void> reply = co_await read_connect_reply(s);
  if (!reply) co_return reply.error().to_error();
  co_return Result<void>();
}

// Returns the very BufferedStream that read the reply, so tunnel bytes that arrived together with
// the head are not lost. The parameters are taken by value, so the coroutine owns them while it is
// suspended.
awaitable<StreamResult> http_tunnel(tcp::socket socket, ProxyScheme scheme, std::string target) {
  auto stream = std::make_unique<BufferedStream<tcp::socket>>(std::move(socket));
  if (Result<void> r = co_await connect_exchange(*stream, scheme, target); !r) co_return r.error();
  co_return StreamResult(std::move(stream));
}

// The TLS client's error: OpenSSL's text, and why the certificate was refused when it was.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  // Callers pass null when the failure came before the handshake, when there is no verification
  // result to ask for.
  const long verify = ssl ? ::SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK)
    return fmt::format("{}: {}", ec.message(), ::X509_verify_cert_error_string(verify));
  return ec.message();
}

// Runs the TLS handshake with the proxy and then the CONNECT exchange inside it. server_name comes
// from the proxy's scheme, not from target, because the certificate seen here is the proxy's. The
// name has to be set on the TLS handle before the handshake starts.
awaitable<StreamResult> https_tunnel(tcp::socket socket, ProxyScheme scheme, std::string target,
                                     std::string server_name) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto ec = tls::make_client_context(*context))
    co_return ProxyConnectError::native_tls_error(tls_error_text(ec, nullptr)).to_error();
  TlsStream tls_stream(std::move(socket), *context);
  if (auto ec = tls::prepare_client(tls_stream.native_handle(), server_name))
    co_return ProxyConnectError::native_tls_error(tls_error_text(ec, nullptr)).to_error();
  auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return ProxyConnectError::native_tls_error(tls_error_text(ec, tls_stream.native_handle()))
        .to_error();
  // The shared context is passed along with the stream, because this coroutine's own reference
  // ends on return.
  auto stream = std::make_unique<BufferedStream<TlsStream>>(std::move(tls_stream), context);
  if (Result<void> r = co_await connect_exchange(*stream, scheme, target); !r) co_return r.error();
  co_return StreamResult(std::move(stream));
}

// Unlike the HTTP tunnels this needs no read buffer: handshake reads exact byte counts and stops
// at the end of the reply, so the bare socket can be handed on with the tunnel data still unread.
awaitable<StreamResult> socks5_tunnel(tcp::socket socket, Socks5 scheme, std::string target) {
  auto parsed = socks5::parse_target(target);
  if (!parsed) co_return Error::other(parsed.error());
  if (Result<void> r = co_await socks5::handshake(socket, *parsed, scheme.credentials); !r)
    co_return r.error();
  co_return StreamResult(std::make_unique<socks5::Socks5Stream>(std::move(socket)));
}

// An HTTP(S) proxy's address text and the port it goes without; none for SOCKS5, whose address
// was resolved when the endpoint was built.
using AddressAndPort = std::pair<std::string_view, std::uint16_t>;
std::optional<AddressAndPort> http_proxy_address(const ProxyScheme& scheme) {
  if (const Http* h = std::get_if<Http>(&scheme)) return AddressAndPort(h->address, 80);
  if (const Https* h = std::get_if<Https>(&scheme)) return AddressAndPort(h->address, 443);
  return std::nullopt;
}

// resolve_proxy_address, with the lookup of an HTTP(S) proxy's name on the blocking pool and
// limited to the endpoint's time, as a stage of its own.
awaitable<Result<ProxyResult<Endpoint>>> look_up_proxy_address(const ProxyEndpoint& endpoint) {
  const auto http = http_proxy_address(endpoint.scheme);
  if (!http || lookup::ip_literal(split_proxy_address(http->first, http->second).first))
    co_return resolve_proxy_address(endpoint);
  KVT_INFO("Resolving socket address");
  std::function<ProxyResult<Endpoint>()> job = [address = std::string(http->first),
                                                default_port = http->second] {
    return proxy_socket_addrs(address, default_port);
  };
  co_return co_await with_timeout_ms(endpoint.timeout_ms, lookup::run_blocking(std::move(job)));
}

}  // namespace

ProxyResult<Endpoint> resolve_proxy_address(const ProxyEndpoint& endpoint) {
  KVT_INFO("Resolving socket address");
  if (const auto http = http_proxy_address(endpoint.scheme))
    return proxy_socket_addrs(http->first, http->second);
  return std::get<Socks5>(endpoint.scheme).socket_addr;
}

awaitable<Result<kvt_common::tcp::TcpTransport>> connect_via_proxy(ProxyEndpoint endpoint,
                                                                   std::string target,
                                                                   std::optional<Endpoint> local) {
  KVT_INFO("Connect to proxy server");
  Result<ProxyResult<Endpoint>> looked_up = co_await look_up_proxy_address(endpoint);
  if (!looked_up) co_return looked_up.error();
  ProxyResult<Endpoint> proxy_addr = std::move(*looked_up);
  if (!proxy_addr) co_return proxy_addr.error().to_error();

  Result<tcp::socket> socket = socket_client::new_bound_socket(
      co_await asio::this_coro::executor,
      local ? *local : socket_client::unspecified_for(*proxy_addr));
  if (!socket) co_return socket.error();
  if (Result<void> r =
          co_await with_timeout_ms(endpoint.timeout_ms, connect_socket(*socket, *proxy_addr));
      !r)
    co_return r.error();
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  const Endpoint local_addr = socket->local_endpoint(ec);
  if (ec) co_return error_from_asio(ec);

  const std::string proxy_text = socket_client::endpoint_text(*proxy_addr);
  StreamResult stream = Error::other("");
  if (std::holds_alternative<Http>(endpoint.scheme)) {
    KVT_INFO("Connect to remote http proxy server: {}", proxy_text);
    stream = co_await with_timeout_ms(
        endpoint.timeout_ms, http_tunnel(std::move(*socket), endpoint.scheme, std::move(target)));
  } else if (std::holds_alternative<Https>(endpoint.scheme)) {
    KVT_INFO("Connect to remote https proxy server: {}", proxy_text);
    ProxyResult<std::string> server_name = target_host_text(endpoint.scheme);
    if (!server_name) co_return server_name.error().to_error();
    stream = co_await with_timeout_ms(
        endpoint.timeout_ms, https_tunnel(std::move(*socket), endpoint.scheme, std::move(target),
                                          std::move(*server_name)));
  } else {
    KVT_INFO("Connect to remote socket5 proxy server: {}", proxy_text);
    stream = co_await with_timeout_ms(
        endpoint.timeout_ms,
        socks5_tunnel(std::move(*socket), std::get<Socks5>(endpoint.scheme), std::move(target)));
  }
  if (!stream) co_return stream.error();
  co_return kvt_common::tcp::TcpTransport(std::move(*stream), local_addr);
}

// ------------------------------------------------------------------------------------------
// SOCKS5 client (RFC 1928, RFC 1929)

namespace socks5 {

namespace {

Error socks_error(const char* text) { return Error::other(text); }

// handshake calls this for nonzero codes, so the default covers 9 to 255.
const char* reply_text(std::uint8_t rep) {
  switch (rep) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown error";
  }
}

// The peer ending the stream inside the handshake means it did not serve as a proxy.
Error read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return socks_error("Proxy server unreachable");
  return error_from_asio(ec);
}

// async_write finishes when the whole buffer is sent or an error occurs, so the count tells
// nothing more. A temporary such as greeting(method) lives until the awaiting expression ends,
// which keeps the reference valid.
awaitable<Result<void>> send_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return error_from_asio(ec);
  co_return Result<void>();
}

// Completes with exactly count bytes or an error, and leaves later bytes in the socket. A stream
// that ends early comes back as end of file, which read_error rewords.
awaitable<Result<std::vector<std::uint8_t>>> read_exact(tcp::socket& socket, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return read_error(ec);
  co_return bytes;
}

awaitable<Result<void>> skip(tcp::socket& socket, std::size_t count) {
  auto bytes = co_await read_exact(socket, count);
  if (!bytes) co_return bytes.error();
  co_return Result<void>();
}

// (Brace lists stay out of the coroutines: g++ 12 cannot keep their arrays in a coroutine frame.)
std::vector<std::uint8_t> greeting(std::uint8_t method) { return {0x05, 0x01, method}; }

// RFC 1929: version 1, then the user name and the password, each behind its length.
std::vector<std::uint8_t> auth_request(const ProxyCredentials& c) {
  // The one-byte lengths hold because handshake has refused names and passwords over 255 bytes.
  // User "ab" with password "xyz" gives 01 02 'a' 'b' 03 'x' 'y' 'z'.
  std::vector<std::uint8_t> auth{0x01, static_cast<std::uint8_t>(c.username.size())};
  auth.insert(auth.end(), c.username.begin(), c.username.end());
  auth.push_back(static_cast<std::uint8_t>(c.password.size()));
  auth.insert(auth.end(), c.password.begin(), c.password.end());
  return auth;
}

// The CONNECT request: version 5, command 1, the target as an IPv4 address, an IPv6 address or
// a domain name, then the port in network order.
std::vector<std::uint8_t> connect_request(const TargetAddr& target) {
  std::vector<std::uint8_t> request{0x05, 0x01, 0x00};
  if (const auto* ip = std::get_if<asio::ip::address>(&target.host)) {
    if (ip->is_v4()) {
      request.push_back(0x01);
      const auto bytes = ip->to_v4().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
      request.push_back(0x04);
      const auto bytes = ip->to_v6().to_bytes();
      request.insert(request.end(), bytes.begin(), bytes.end());
    }
  } else {
    const std::string& name = std::get<std::string>(target.host);
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(name.size()));
    request.insert(request.end(), name.begin(), name.end());
  }
  request.push_back(static_cast<std::uint8_t>(target.port >> 8));
  request.push_back(static_cast<std::uint8_t>(target.port & 0xff));
  return request;
}

}  // namespace

// Works in lock step: greeting, login if credentials are given, request, reply, with each answer
// read before the next message goes out. On success the socket stands at the first byte of tunnel
// data. After an error it may stand in the middle of a message, so it must not be reused.
awaitable<Result<void>> handshake(tcp::socket& socket, const TargetAddr& target,
                                  const std::optional<ProxyCredentials>& credentials) {
  // Checked before anything is sent, because auth_request stores each length in a single byte.
  if (credentials) {
    if (credentials->username.empty() || credentials->username.size() > 255)
      co_return socks_error("username length should between 1 to 255");
    if (credentials->password.empty() || credentials->password.size() > 255)
      co_return socks_error("password length should between 1 to 255");
  }
  // Just one method is offered, so the proxy has to answer with that same method or with a
  // refusal.
  const std::uint8_t method = credentials ? 0x02 : 0x00;
  if (auto r = co_await send_all(socket, greeting(method)); !r) co_return r;
  auto chosen = co_await read_exact(socket, 2);
  if (!chosen) co_return chosen.error();
  if ((*chosen)[0] != 0x05) co_return socks_error("Invalid response version");
  // Tested before the comparison below, which would otherwise report a refusal as an unknown
  // method.
  if ((*chosen)[1] == 0xff) co_return socks_error("No acceptable auth methods");
  if ((*chosen)[1] != method) co_return socks_error("Unknown auth method");

  if (credentials) {
    if (auto r = co_await send_all(socket, auth_request(*credentials)); !r) co_return r;
    auto status = co_await read_exact(socket, 2);
    if (!status) co_return status.error();
    // The login exchange has its own version number, 1, not the 5 of the messages around it.
    if ((*status)[0] != 0x01) co_return socks_error("Invalid response version");
    if ((*status)[1] != 0x00) co_return socks_error("Password authentication failure");
  }

  const std::vector<std::uint8_t> request = connect_request(target);
  if (auto r = co_await send_all(socket, request); !r) co_return r;

  // These four bytes have a fixed layout, and the last one tells how long the rest is. A refusal
  // is reported without reading that rest.
  auto reply = co_await read_exact(socket, 4);
  if (!reply) co_return reply.error();
  if ((*reply)[0] != 0x05) co_return socks_error("Invalid response version");
  if ((*reply)[1] != 0x00) co_return socks_error(reply_text((*reply)[1]));
  if ((*reply)[2] != 0x00) co_return socks_error("Invalid reserved byte");
  // The bound address and port that follow are not needed.
  switch ((*reply)[3]) {
    // Address plus a two-byte port. Though unused, these bytes must be taken off the socket, or
    // the tunnel's reader would get them as its first data.
    case 0x01: co_return co_await skip(socket, 4 + 2);
    case 0x04: co_return co_await skip(socket, 16 + 2);
    case 0x03: {
      auto length = co_await read_exact(socket, 1);
      if (!length) co_return length.error();
      // The length byte counts the name alone, so the port adds two: a name of 11 bytes skips 13.
      // The sum is formed as unsigned int, so 255 gives 257 and does not wrap.
      co_return co_await skip(socket, (*length)[0] + 2u);
    }
    default: co_return socks_error("Unknown address type");
  }
}

// Writes from the first non-empty buffer and leaves the others to the caller's next call: with
// sizes 0, 5 and 7 at most 5 bytes are reported. Empty buffers are passed over, because a zero
// count could be taken for a stream that accepts nothing more.
awaitable<Result<std::size_t>> Socks5Stream::write_vectored(
    std::span<const kvt_common::tcp::ByteView> buffers) {
  for (const auto& b : buffers)
    if (!b.empty()) co_return co_await write(b);
  co_return std::size_t{0};
}

}  // namespace socks5

}  // namespace kvt_common::proxy
