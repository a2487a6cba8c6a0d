// The only translation unit that instantiates the WebSocket client (Boost.Beast): it is slow to
// compile and large.
#include "kvt_common/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/net/lookup.hpp"
#include "kvt_common/net/timeout.hpp"
#include "kvt_common/net/tls.hpp"

namespace kvt_common::websocket {

KVT_LOG_TARGET("kvt_common::websocket");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// The connections beneath the WebSocket client, TCP for "ws" and TLS over TCP for "wss", as
// types of our own so that the client ends them through the `async_teardown` below.
class PlainLayer : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;
};

class TlsLayer : public asio::ssl::stream<tcp::socket> {
 public:
  using asio::ssl::stream<tcp::socket>::stream;
};

// Runs the client's usual teardown of `layer` and reports success whatever it met. The client
// tears the connection down once its close handshake is over or once it has failed the
// connection; by then how the connection ended is settled (a close message, or the error the
// client found), and a server that ends TCP without a TLS close_notify or resets the connection
// after its close must not turn that into another error.
template <class Layer, class Handler>
void quiet_teardown(beast::role_type role, Layer& layer, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(
      [role, &layer, started = false](auto& self, boost::system::error_code = {}) mutable {
        if (started) return self.complete({});
        started = true;
        if constexpr (std::is_same_v<Layer, tcp::socket>) {
          ws::async_teardown(role, layer, std::move(self));
        } else {
          beast::async_teardown(role, layer, std::move(self));
        }
      },
      handler, layer);
}

template <class Handler>
void async_teardown(beast::role_type role, PlainLayer& layer, Handler&& handler) {
  quiet_teardown(role, static_cast<tcp::socket&>(layer), std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& layer, Handler&& handler) {
  quiet_teardown(role, static_cast<asio::ssl::stream<tcp::socket>&>(layer),
                 std::forward<Handler>(handler));
}

// One read of the client's next message. The client cannot stop a read halfway through a
// message and keep the stream usable, so a read is never cancelled: a call whose limit passes
// leaves it running, and the next call takes its result, which is kept until then.
struct PendingRead {
  bool done = false;
  boost::system::error_code ec;
  asio::steady_timer* waiter = nullptr;  // the timer of the call waiting for it, if any
};

}  // namespace

struct WsTransport::Connection : std::enable_shared_from_this<Connection> {
  using Plain = ws::stream<PlainLayer>;
  using Tls = ws::stream<TlsLayer>;

  std::unique_ptr<asio::ssl::context> tls_context;  // outlives the TLS stream that uses it
  std::optional<Plain> plain;
  std::optional<Tls> tls;
  beast::flat_buffer buffer;           // the message being read
  std::shared_ptr<PendingRead> read;   // running, or done and not yet taken
  bool ended = false;                  // the connection is over: reads are the end of the stream

  tcp::socket& socket() { return plain ? plain->next_layer() : beast::get_lowest_layer(*tls); }

  template <class F>
  auto with_stream(F&& f) {
    return plain ? f(*plain) : f(*tls);
  }
};

namespace {

// A read still running holds the connection until it ends; closing the socket ends it at once.
void end_pending_read(WsTransport::Connection* conn) {
  if (conn != nullptr && conn->read && !conn->read->done) {
    boost::system::error_code ignored;
    conn->socket().close(ignored);
  }
}

}  // namespace

WsTransport::WsTransport(std::shared_ptr<Connection> connection, tcp::endpoint peer_addr,
                         std::uint64_t send_timeout_ms)
    : connection_(std::move(connection)), peer_addr_(peer_addr), send_timeout_ms_(send_timeout_ms) {}
WsTransport::WsTransport(WsTransport&&) noexcept = default;
WsTransport& WsTransport::operator=(WsTransport&& other) noexcept {
  if (this != &other) {
    end_pending_read(connection_.get());
    connection_ = std::move(other.connection_);
    peer_addr_ = other.peer_addr_;
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}
WsTransport::~WsTransport() { end_pending_read(connection_.get()); }

namespace {

// Runs `abort` when `ms` milliseconds have passed, unless disarmed (by destruction) first. The
// operations under it are abandoned by closing their socket (and, for the opening, by
// cancelling them); the caller then reports the time-out instead of their error.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::uint64_t ms, std::function<void()> abort)
      : state_(std::make_shared<State>(ex)) {
    using std::chrono::milliseconds;
    // A limit too large for the clock means no limit.
    constexpr auto longest =
        std::chrono::duration_cast<milliseconds>(asio::steady_timer::duration::max()).count() / 2;
    if (ms > static_cast<std::uint64_t>(longest)) return;
    state_->abort = std::move(abort);
    state_->timer.expires_after(milliseconds(ms));
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->abort) return;
      state->expired = true;
      state->abort();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    state_->abort = nullptr;
    state_->timer.cancel();
  }

  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> abort;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Ends the connection in both directions as if the server had closed it. Unlike closing the
// socket, this lets the client finish the close it starts after a protocol error (it then waits
// for the server to end the connection, which a broken server may never do), so that its read
// still reports the error it found; any other pending read or write simply fails.
void shut_down_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

struct Target {
  bool secure = false;
  std::string host;         // for the lookup: an IPv6 literal without brackets
  std::string host_header;  // host and port as the URL writes them
  std::string port;
  std::string path;         // path and query
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::other(fmt::format("URL error: {}", parsed.error().message()));
  Target t;
  const std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return Error::other("URL error: URL scheme not supported");
  }
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    t.host = parsed->host_ipv6_address().to_string();
  } else {
    t.host = parsed->host_address();
  }
  if (t.host.empty()) return Error::other("URL error: No host name in the URL");
  if (parsed->has_port() && !parsed->port().empty()) {
    // The grammar admits any run of digits; the resolver would take a number above 65535
    // modulo 65536 and connect to another port, so such a port is refused here.
    const std::string_view text = parsed->port();
    std::uint32_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535)
      return Error::other("URL error: invalid port number");
    t.port = std::to_string(port);
  } else {
    t.port = t.secure ? "443" : "80";
  }
  t.host_header = parsed->encoded_host_and_port();
  t.path = parsed->encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

// Steps of the opening after the URL check. The lookup runs to the deadline itself; the later
// steps are bound to `stop`, which the caller's watchdog triggers as it closes the socket, and
// the limit is looked at again after each step, so that a step that ends just as the limit
// passes starts no other.
asio::awaitable<Result<void>> open_connection(WsTransport::Connection& conn, const Target& target,
                                              std::chrono::steady_clock::time_point deadline,
                                              asio::cancellation_slot stop,
                                              const Watchdog& watchdog) {
  std::uint16_t port = 0;
  std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  Result<std::vector<tcp::endpoint>> endpoints =
      co_await with_deadline(deadline, lookup::resolve(target.host, port));
  if (!endpoints) co_return endpoints.error();
  if (watchdog.expired()) co_return Error::timed_out();
  auto [connect_ec, endpoint] = co_await asio::async_connect(
      conn.socket(), *endpoints,
      asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
  (void)endpoint;
  if (watchdog.expired()) co_return Error::timed_out();
  if (connect_ec) co_return error_from_asio(connect_ec);
  if (conn.tls) {
    if (auto ec = tls::prepare_client(conn.tls->next_layer().native_handle(), target.host); ec)
      co_return error_from_asio(ec);
    auto [tls_ec] = co_await conn.tls->next_layer().async_handshake(
        asio::ssl::stream_base::client,
        asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
    if (watchdog.expired()) co_return Error::timed_out();
    if (tls_ec) co_return error_from_asio(tls_ec);
  }
  auto [ws_ec] = co_await conn.with_stream([&](auto& stream) {
    return stream.async_handshake(
        target.host_header, target.path,
        asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
  });
  if (watchdog.expired()) co_return Error::timed_out();
  if (ws_ec) co_return error_from_asio(ws_ec);
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<WsTransport>> open_ws_transport(std::string url, std::uint64_t timeout_ms) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = deadline_after_ms(timeout_ms);
  auto conn = std::make_unique<WsTransport::Connection>();
  asio::cancellation_signal stop;
  Watchdog watchdog(ex, timeout_ms, [&stop, c = conn.get()] {
    stop.emit(asio::cancellation_type::terminal);
    close_socket(c->socket());
  });

  Result<Target> target = parse_target(url);
  if (!target) co_return target.error();
  if (target->secure) {
    conn->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto ec = tls::make_client_context(*conn->tls_context); ec) co_return error_from_asio(ec);
    conn->tls.emplace(ex, *conn->tls_context);
  } else {
    conn->plain.emplace(ex);
  }

  Result<void> opened = co_await open_connection(*conn, *target, deadline, stop.slot(), watchdog);
  if (watchdog.expired()) co_return Error::timed_out();
  if (!opened) co_return opened.error();

  boost::system::error_code peer_ec;
  const tcp::endpoint peer = conn->socket().remote_endpoint(peer_ec);
  if (peer_ec) co_return error_from_asio(peer_ec);
  co_return WsTransport(std::move(conn), peer, timeout_ms);
}

namespace {

using Frame = std::optional<std::vector<std::uint8_t>>;

void start_read(WsTransport::Connection& conn) {
  conn.buffer.clear();
  auto read = std::make_shared<PendingRead>();
  conn.read = read;
  // The client answers pings and drops pongs while it reads; only data messages and the close
  // end the read.
  conn.with_stream([&](auto& stream) {
    stream.async_read(conn.buffer, [read, keep = conn.shared_from_this()](
                                       const boost::system::error_code& ec, std::size_t) {
      read->done = true;
      read->ec = ec;
      if (read->waiter != nullptr) read->waiter->cancel();
    });
  });
}

// Waits until `read` is done or `deadline` has passed; false when the wait ended first.
asio::awaitable<bool> wait_for(PendingRead& read, asio::steady_timer::time_point deadline) {
  if (read.done) co_return true;
  asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
  read.waiter = &wake;
  struct Unlink {
    PendingRead& read;
    ~Unlink() { read.waiter = nullptr; }
  } unlink{read};
  (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return read.done;
}

// One data message, the wait limited to `limit_ms` when given. When the limit passes on a
// healthy connection, the result is none and the read goes on for the next call. When it passes
// while the client is failing the connection (it found an error in what the server sent) or
// finishing a close, it waits for the server to end TCP, which a broken server may never do: the
// connection is shut down then, so that the read ends within the limit with what the client
// found.
asio::awaitable<Result<Frame>> read_frame(WsTransport& transport,
                                          std::optional<std::uint64_t> limit_ms) {
  auto& conn = transport.connection();
  if (conn.ended) co_return Frame();
  if (!conn.read) start_read(conn);
  const std::shared_ptr<PendingRead> read = conn.read;
  const auto deadline = limit_ms ? deadline_after_ms(*limit_ms)
                                 : asio::steady_timer::time_point::max();
  if (!co_await wait_for(*read, deadline)) {
    if (conn.with_stream([](auto& stream) { return stream.is_open(); })) co_return Frame();
    shut_down_socket(conn.socket());
    if (!co_await wait_for(*read, asio::steady_timer::time_point::max())) co_return Frame();
  }
  conn.read.reset();
  const boost::system::error_code ec = read->ec;
  if (!ec) {
    const auto data = conn.buffer.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> payload(bytes, bytes + data.size());
    conn.buffer.clear();
    // Binary payloads would be opened by the frame cipher here (see WsTransport::has_cipher);
    // text messages never are.
    co_return Frame(std::move(payload));
  }
  // Any error ends the connection; it is reported once, and later reads are its end.
  conn.ended = true;
  const bool close_received = conn.with_stream(
      [](auto& stream) { return stream.reason().code != ws::close_code::none; });
  if (ec == ws::error::closed || close_received) co_return Frame();
  const std::string text = ec.message();
  KVT_ERROR("{}", text);
  co_return Error::other(fmt::format("WebSocket protocol error: {}", text));
}

}  // namespace

asio::awaitable<Result<Frame>> ws_next_frame(WsTransport& transport) {
  co_return co_await read_frame(transport, std::nullopt);
}

asio::awaitable<Result<Frame>> ws_next_frame_within(WsTransport& transport,
                                                    std::uint64_t limit_ms) {
  co_return co_await read_frame(transport, limit_ms);
}

asio::awaitable<Result<void>> ws_send_bytes(WsTransport& transport,
                                            std::vector<std::uint8_t> payload) {
  // The payload would be sealed by the frame cipher here (see WsTransport::has_cipher).
  co_return co_await ws_write_message(transport, payload);
}

asio::awaitable<Result<void>> ws_write_message(WsTransport& transport,
                                               std::span<const std::uint8_t> bytes) {
  auto& conn = transport.connection();
  const auto ex = co_await asio::this_coro::executor;
  std::optional<Watchdog> watchdog;
  if (transport.send_timeout_ms() > 0) {
    watchdog.emplace(ex, transport.send_timeout_ms(), [c = &conn] { close_socket(c->socket()); });
  }
  auto [ec, n] = co_await conn.with_stream([&](auto& stream) {
    stream.binary(true);
    return stream.async_write(asio::buffer(bytes.data(), bytes.size()),
                              asio::as_tuple(asio::use_awaitable));
  });
  (void)n;
  if (watchdog && watchdog->expired()) co_return Error::timed_out();
  if (ec) co_return error_from_asio(ec);
  co_return Result<void>();
}

}  // namespace kvt_common::websocket
