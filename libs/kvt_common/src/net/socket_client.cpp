#include "kvt_common/net/socket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/net/lookup.hpp"
#include "kvt_common/platform/socket_options.hpp"
#include "kvt_common/net/timeout.hpp"

namespace kvt_common::socket_client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
namespace kt = kvt_common::tcp;

namespace {

std::optional<std::uint16_t> parse_plain_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_port(text);
}

awaitable<Result<void>> connect_socket(tcp::socket& socket, const Endpoint& peer) {
  auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_from_asio(ec);
  co_return Result<void>();
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "65536" overflows the 16 bits and sets ec, and "80x" stops before the end of the text, so both
  // are refused. "0" and "65535" pass.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

Result<tcp::socket> new_bound_socket(const asio::any_io_executor& ex, const Endpoint& local) {
  const int family = local.protocol().family();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::from_errno(errno);
  if (Result<void> r = platform::suppress_sigpipe(fd); !r) {
    ::close(fd);
    return r.error();
  }
  // Both options have to be set before bind to have an effect on it. Their results are dropped, so
  // a refusal does not end the attempt.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The endpoint's own sockaddr carries the IPv6 flow information and scope id.
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    // close may overwrite errno, so the code from bind is saved first.
    const int code = errno;
    ::close(fd);
    return Error::from_errno(code);
  }
  tcp::socket socket(ex);
  boost::system::error_code ec;
  // Until assign succeeds the descriptor belongs to this function, and each failure path closes
  // it. Afterwards the socket object owns and closes it.
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return error_from_asio(ec);
  }
  return socket;
}

// new_bound_socket takes its family from the local endpoint, so that family must match the peer's.
// Port 0 lets the system pick a free port.
Endpoint unspecified_for(const Endpoint& peer) {
  if (peer.address().is_v6()) return Endpoint(asio::ip::address_v6::any(), 0);
  return Endpoint(asio::ip::address_v4::any(), 0);
}

std::optional<Endpoint> parse_socket_addr(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    const auto port = parse_plain_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return Endpoint(address, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An unbracketed IPv6 text such as "::1:80" fails here, because what stands before the last
  // colon must be an IPv4 address.
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port = parse_plain_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return Endpoint(address, *port);
}

std::string endpoint_text(const Endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

awaitable<Result<std::vector<Endpoint>>> resolve_target(std::string target,
                                                        std::uint64_t timeout_ms) {
  if (auto literal = parse_socket_addr(target)) co_return std::vector<Endpoint>{*literal};
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) co_return Error::invalid_input("invalid socket address");
  const auto port = parse_port(std::string_view(target).substr(colon + 1));
  if (!port) co_return Error::invalid_input("invalid port value");
  co_return co_await with_timeout_ms(timeout_ms,
                                     lookup::resolve(target.substr(0, colon), *port));
}

awaitable<Result<kt::TcpTransport>> connect_first(std::vector<Endpoint> addresses,
                                                 std::optional<Endpoint> local,
                                                 std::uint64_t timeout_ms, std::string shown) {
  const auto ex = co_await asio::this_coro::executor;
  for (const Endpoint& peer : addresses) {
    Result<tcp::socket> socket = new_bound_socket(ex, local ? *local : unspecified_for(peer));
    if (!socket) continue;
    // The limit starts anew for each address: three silent addresses at 2000 ms can take about 6
    // seconds in all.
    Result<void> connected = co_await with_timeout_ms(timeout_ms, connect_socket(*socket, peer));
    if (!connected) continue;  // the socket closes with it
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    // Read after connecting, when a local port given as 0 has become the real one. The call also
    // overwrites ec, so a failed no_delay is ignored.
    const Endpoint local_addr = socket->local_endpoint(ec);
    if (ec) co_return error_from_asio(ec);
    co_return kt::TcpTransport(std::make_unique<kt::PlainTcpStream>(std::move(*socket)),
                               local_addr);
  }
  // Also reached with an empty address list. The errors of the single attempts are not passed on.
  co_return Error::other(fmt::format("Failed to connect to {}", shown));
}

awaitable<Result<kt::TcpTransport>> connect_framed_tcp(Target target,
                                                        std::optional<Endpoint> local,
                                                        std::uint64_t timeout_ms) {
  std::vector<Endpoint> addresses;
  std::string shown;
  if (const Endpoint* ep = std::get_if<Endpoint>(&target)) {
    addresses.push_back(*ep);
    shown = endpoint_text(*ep);
  } else {
    shown = std::get<std::string>(target);
    Result<std::vector<Endpoint>> resolved = co_await resolve_target(shown, timeout_ms);
    if (!resolved) co_return resolved.error();
    addresses = std::move(*resolved);
  }

  co_return co_await connect_first(std::move(addresses), local, timeout_ms, std::move(shown));
}

}  // namespace kvt_common::socket_client
