// The WebSocket transport to a rendezvous server: one frame per binary WebSocket message, over
// TCP for "ws://" URLs and over TLS for "wss://" ones, in the client role with the WebSocket
// client's own defaults (no header, subprotocol, extension or limit of ours).
//
// The WebSocket client itself lives in websocket.cpp only, so that it is compiled once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvt_common/result.hpp"

namespace kvt_common::websocket {

class WsTransport {
 public:
  struct Connection;  // the WebSocket client connection, plain or over TLS

  WsTransport(std::shared_ptr<Connection> connection, boost::asio::ip::tcp::endpoint peer_addr,
              std::uint64_t send_timeout_ms);
  WsTransport(WsTransport&&) noexcept;
  WsTransport& operator=(WsTransport&&) noexcept;
  ~WsTransport();

  // The remote end of the TCP connection under the WebSocket (beneath TLS for "wss").
  const boost::asio::ip::tcp::endpoint& peer_addr() const noexcept { return peer_addr_; }
  // Time limit of one send in milliseconds; 0 = none.
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }

  // Frame cipher seam. No operation of this system installs a cipher, so a transport never holds
  // one and payloads pass through unchanged. Once a cipher type exists, it becomes an optional
  // member here: `ws_send_bytes` seals through `seal_outgoing` and `ws_next_frame` opens binary
  // payloads (never text ones) through `open_incoming`; dropping the transport wipes its key.
  bool has_cipher() const noexcept { return false; }

  Connection& connection() noexcept { return *connection_; }

 private:
  // Shared with a read left running by a call whose limit passed; dropping the transport closes
  // the connection, which ends that read.
  std::shared_ptr<Connection> connection_;
  boost::asio::ip::tcp::endpoint peer_addr_;
  std::uint64_t send_timeout_ms_ = 0;
};

// Opens `url` ("ws://..." or "wss://...") within `timeout_ms` (the runtime's time-out error,
// "deadline has elapsed", when it takes longer; nothing stays open then), whatever the resolver,
// the server or a TLS peer do: a lookup still running then is abandoned. A host that is an IP
// literal is not looked up. Other failures are the client's: bad URL, unsupported scheme,
// resolution, connection, TLS, rejected handshake.
boost::asio::awaitable<Result<WsTransport>> open_ws_transport(std::string url,
                                                             std::uint64_t timeout_ms);

// The next data message: a binary payload, or a text message's bytes; none once the connection
// is closed (a close message or the end of the close handshake). Pings and pongs are answered or
// dropped by the client. Client errors are logged and returned as "WebSocket protocol error: {}".
// Any error ends the connection: it is logged and returned once, and every later read of the
// transport is none at once, as after a close.
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> ws_next_frame(
    WsTransport& transport);

// As `ws_next_frame`, within `limit_ms` milliseconds from now (a limit too large for the clock
// is none). When the limit passes first the result is none, without a log line, and the
// connection stays usable: the read goes on, and the next call returns the message it brings.
// Only when the client has found an error in what the server sent, or is closing, and waits
// for a server that never ends the connection, does the limit end the connection: the result is
// then the client's error (or none after a close).
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> ws_next_frame_within(
    WsTransport& transport, std::uint64_t limit_ms);

// Seals the payload when a cipher is present, then `ws_write_message`.
boost::asio::awaitable<Result<void>> ws_send_bytes(WsTransport& transport,
                                                   std::vector<std::uint8_t> payload);

// One binary message out, flushed, within the transport's send time limit when it is above 0.
boost::asio::awaitable<Result<void>> ws_write_message(WsTransport& transport,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace kvt_common::websocket
