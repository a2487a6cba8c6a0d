// One connection of the local IPC: a Unix-domain stream socket carrying one `Data` value per
// frame, as compact JSON text. Both ends of a connection use it, the client (`ipc::connect`)
// and the server (one per accepted socket). An IpcStream belongs to one task and runs on the
// executor of the socket it was built with; destroying it closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data/data.hpp"
#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/framed_stream.hpp"
#include "kvt_common/result.hpp"

namespace libtovarind::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// The error of a connection whose peer closed it between two frames.
kvt_common::Error reset_by_peer();

class IpcStream {
 public:
  // Takes over a connected socket (non-blocking, close-on-exec).
  explicit IpcStream(UnixSocket socket);
  IpcStream(IpcStream&&) noexcept = default;
  IpcStream& operator=(IpcStream&&) noexcept = default;

  // Sends one message as one frame; success means every byte has been handed to the socket.
  boost::asio::awaitable<kvt_common::Result<void>> send(const Data& data);

  // The next message; none for a frame that is not the UTF-8 JSON text of a `Data` value (the
  // connection stays usable); "reset by the peer" when the peer closed between frames;
  // "bytes remaining on stream" when it closed inside one; socket errors unchanged.
  boost::asio::awaitable<kvt_common::Result<std::optional<Data>>> next();

  // As next, but fails with the time-out error after `ms_timeout` milliseconds. What has been
  // received stays buffered, and a later call goes on from there.
  boost::asio::awaitable<kvt_common::Result<std::optional<Data>>> next_with_timeout(
      std::uint64_t ms_timeout);

  // Frames with the bytes exactly as given, for peers that build their own payloads.
  boost::asio::awaitable<kvt_common::Result<void>> send_bytes(
      kvt_common::bytes_codec::ByteView payload);
  boost::asio::awaitable<kvt_common::Result<void>> send_bytes(std::string_view payload) {
    return send_bytes(kvt_common::bytes_codec::as_bytes(payload));
  }
  // The next frame's bytes, with the errors of next.
  boost::asio::awaitable<kvt_common::Result<std::string>> next_bytes();
  boost::asio::awaitable<kvt_common::Result<std::string>> next_bytes_with_timeout(
      std::uint64_t ms_timeout);

  UnixSocket& socket() noexcept { return framed_.next_layer(); }

 private:
  using Framed = kvt_common::bytes_codec::FramedStream<UnixSocket>;
  boost::asio::awaitable<Framed::NextFrame> next_frame(std::optional<std::uint64_t> ms_timeout);
  boost::asio::awaitable<kvt_common::Result<std::optional<Data>>> next_message(
      std::optional<std::uint64_t> ms_timeout);

  Framed framed_;
};

// A deadline `ms` milliseconds from now, saturated far in the future for huge values.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

}  // namespace libtovarind::ipc
