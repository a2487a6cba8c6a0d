// One open connection to a rendezvous server carrying rendezvous envelopes, one per frame, over
// either of the two transports: framed TCP (direct or through a proxy) or WebSocket. The owner
// uses it from one task at a time; dropping it closes the connection without a goodbye.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kvt_common/rendezvous/envelope.hpp"
#include "kvt_common/result.hpp"
#include "kvt_common/net/tcp.hpp"
#include "kvt_common/net/websocket.hpp"

namespace kvt_common::stream {

using Bytes = std::vector<std::uint8_t>;
using Endpoint = boost::asio::ip::tcp::endpoint;

class TransportStream {
 public:
  using Transport = std::variant<tcp::TcpTransport, websocket::WsTransport>;

  explicit TransportStream(tcp::TcpTransport transport) : transport_(std::move(transport)) {}
  explicit TransportStream(websocket::WsTransport transport) : transport_(std::move(transport)) {}
  TransportStream(TransportStream&&) noexcept = default;
  TransportStream& operator=(TransportStream&&) noexcept = default;
  TransportStream(const TransportStream&) = delete;
  TransportStream& operator=(const TransportStream&) = delete;
  // Closes the connection (and with it any proxy tunnel or TLS session; no WebSocket close
  // handshake); a frame cipher's key is wiped before its memory is released.
  ~TransportStream();

  bool is_tcp() const noexcept { return std::holds_alternative<tcp::TcpTransport>(transport_); }
  bool is_websocket() const noexcept {
    return std::holds_alternative<websocket::WsTransport>(transport_);
  }
  tcp::TcpTransport* tcp() noexcept { return std::get_if<tcp::TcpTransport>(&transport_); }
  websocket::WsTransport* websocket() noexcept {
    return std::get_if<websocket::WsTransport>(&transport_);
  }

 private:
  friend boost::asio::awaitable<Result<void>> send_envelope(
      TransportStream& stream, const rendezvous::RendezvousEnvelope& envelope);
  friend boost::asio::awaitable<Result<std::optional<Bytes>>> next_with_timeout(
      TransportStream& stream, std::uint64_t ms);
  friend Endpoint local_addr(const TransportStream& stream);

  Transport transport_;
};

// Writes the envelope into one frame (sealed when the transport holds a cipher). An envelope
// with nothing set still goes out: an empty frame. Nothing is sent when it cannot be written.
boost::asio::awaitable<Result<void>> send_envelope(TransportStream& stream,
                                                   const rendezvous::RendezvousEnvelope& envelope);

// The next frame's payload, read within `ms` milliseconds from now; none at the end of the
// stream and equally when the limit passed first. The stream stays open after the limit: on
// framed TCP, bytes of a frame that had arrived by then stay buffered and the next call returns
// that frame whole; on WebSocket the read goes on and the next call returns its message (see
// `ws_next_frame_within`).
boost::asio::awaitable<Result<std::optional<Bytes>>> next_with_timeout(TransportStream& stream,
                                                                       std::uint64_t ms);

// Framed TCP: the local end of the TCP connection (to the proxy, when proxied). WebSocket: the
// only address the transport keeps, the server's end of its TCP connection; nothing here asks a
// WebSocket stream for its address.
Endpoint local_addr(const TransportStream& stream);

namespace detail {
// Test hook: called while a stream is dropped, right after the frame cipher of its transport has
// been destroyed, with the bytes the cipher occupied (still memory of the stream).
using CipherDropObserver = void (*)(std::span<const std::uint8_t> cipher_bytes);
void set_cipher_drop_observer(CipherDropObserver observer) noexcept;
}  // namespace detail

}  // namespace kvt_common::stream
