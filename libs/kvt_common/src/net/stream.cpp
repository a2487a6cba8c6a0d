#include "kvt_common/net/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "kvt_common/net/frame_cipher.hpp"
#include "kvt_common/net/timeout.hpp"

namespace kvt_common::stream {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::atomic<detail::CipherDropObserver> cipher_drop_observer{nullptr};

}  // namespace

void detail::set_cipher_drop_observer(CipherDropObserver observer) noexcept {
  cipher_drop_observer.store(observer);
}

TransportStream::~TransportStream() {
  // The WebSocket transport never holds a cipher; the framed one may.
  tcp::TcpTransport* t = tcp();
  if (t == nullptr || !t->cipher()) return;
  const auto* storage = reinterpret_cast<const std::uint8_t*>(&*t->cipher());
  // Destroys the cipher in place; its destructor overwrites the key with zeros.
  t->set_cipher(std::nullopt);
  if (detail::CipherDropObserver observer = cipher_drop_observer.load())
    observer(std::span(storage, sizeof(FrameCipher)));
}

awaitable<Result<void>> send_envelope(TransportStream& stream,
                                      const rendezvous::RendezvousEnvelope& envelope) {
  Result<Bytes> bytes = rendezvous::write_envelope(envelope);
  if (!bytes) co_return bytes.error();
  if (tcp::TcpTransport* t = stream.tcp()) co_return co_await t->send_bytes(*bytes);
  co_return co_await websocket::ws_send_bytes(*stream.websocket(), std::move(*bytes));
}

awaitable<Result<std::optional<Bytes>>> next_with_timeout(TransportStream& stream,
                                                          std::uint64_t ms) {
  using namespace asio::experimental::awaitable_operators;
  // A WebSocket read cannot be cancelled without losing the stream, so the WebSocket transport
  // keeps the limit itself and leaves the read running for the next call.
  if (websocket::WsTransport* ws = stream.websocket())
    co_return co_await websocket::ws_next_frame_within(*ws, ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after_ms(ms));
  // The losing read is cancelled; the framed transport keeps what it had received.
  auto raced = co_await (kvt_common::detail::optional_result(stream.tcp()->next_frame()) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(*std::get<0>(raced));
  co_return std::optional<Bytes>();
}

Endpoint local_addr(const TransportStream& stream) {
  if (const auto* t = std::get_if<tcp::TcpTransport>(&stream.transport_)) return t->local_addr();
  return std::get<websocket::WsTransport>(stream.transport_).peer_addr();
}

}  // namespace kvt_common::stream
