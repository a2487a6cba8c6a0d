// The framed TCP transport to a rendezvous server: frames of the frame codec, optionally sealed
// by a FrameCipher, over a byte stream that is either a plain TCP connection or what is left
// after a proxy handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/frame_cipher.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common::tcp {

using bytes_codec::ByteView;
using Bytes = std::vector<std::uint8_t>;

// The byte stream under a TcpTransport.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads what is available into `into` (not empty); 0 bytes means the peer ended the stream.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> into) = 0;
  // Writes some of `bytes`; returns how many were taken.
  virtual boost::asio::awaitable<Result<std::size_t>> write(ByteView bytes) = 0;
  // Pushes out what the stream itself buffers.
  virtual boost::asio::awaitable<Result<void>> flush() = 0;
  // Ends the sending direction.
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  // Writes from several buffers; a stream that is not vectored writes from the first non-empty
  // one only.
  virtual boost::asio::awaitable<Result<std::size_t>> write_vectored(
      std::span<const ByteView> buffers) = 0;
  virtual bool is_write_vectored() const = 0;
};

// A connected TCP socket as a byte stream: nothing buffered, so `flush` does nothing.
class PlainTcpStream : public ByteStream {
 public:
  explicit PlainTcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<Result<std::size_t>> write(ByteView bytes) override;
  boost::asio::awaitable<Result<void>> flush() override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<Result<std::size_t>> write_vectored(
      std::span<const ByteView> buffers) override;
  bool is_write_vectored() const override { return true; }

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

inline constexpr std::size_t transport_buffer_capacity = 8192;
// Bytes waiting in the write buffer at which a send flushes them before it encodes its frame.
inline constexpr std::size_t transport_flush_threshold = 8192;

// One framed connection. Used by one task at a time; dropping it closes the stream below.
class TcpTransport {
 public:
  // A frame payload, an error, or none at the end of the stream.
  using NextFrame = Result<std::optional<Bytes>>;

  TcpTransport(std::unique_ptr<ByteStream> inner, boost::asio::ip::tcp::endpoint local_addr);
  TcpTransport(TcpTransport&&) noexcept = default;
  TcpTransport& operator=(TcpTransport&&) noexcept = default;

  // The next frame, opened when a cipher is installed. Several frames that came in one read
  // are returned one per call; the end of the stream inside a frame is "bytes remaining on
  // stream", and after any failed read the next call reports the end of the stream once.
  boost::asio::awaitable<NextFrame> next_frame();

  // Seals the payload when a cipher is installed, then write_frame.
  boost::asio::awaitable<Result<void>> send_bytes(ByteView payload);
  // One frame out and flushed, under the send time limit when one is set. Bytes already
  // waiting (8192 or more) are flushed first. "Overflow" for a payload over 0x3FFFFFFF bytes,
  // before anything is written.
  boost::asio::awaitable<Result<void>> write_frame(ByteView payload);

  const boost::asio::ip::tcp::endpoint& local_addr() const noexcept { return local_addr_; }
  ByteStream& inner() noexcept { return *inner_; }
  const bytes_codec::ByteBuffer& read_buffer() const noexcept { return read_buf_; }
  const bytes_codec::ByteBuffer& write_buffer() const noexcept { return write_buf_; }

  // Nothing in the system installs a cipher or a send limit; both are here for the streams
  // that will.
  void set_cipher(std::optional<FrameCipher> cipher) { cipher_ = std::move(cipher); }
  const std::optional<FrameCipher>& cipher() const noexcept { return cipher_; }
  void set_send_timeout_ms(std::uint64_t ms) noexcept { send_timeout_ms_ = ms; }
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }

 private:
  boost::asio::awaitable<Result<void>> write_frame_now(ByteView payload);
  boost::asio::awaitable<Result<void>> flush_write_buffer();
  NextFrame opened(ByteView frame);

  std::unique_ptr<ByteStream> inner_;
  bytes_codec::FrameCodec codec_;
  bytes_codec::ByteBuffer read_buf_;
  bytes_codec::ByteBuffer write_buf_;
  bool eof_ = false;
  bool readable_ = false;
  bool errored_ = false;
  boost::asio::ip::tcp::endpoint local_addr_;
  std::optional<FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

}  // namespace kvt_common::tcp
