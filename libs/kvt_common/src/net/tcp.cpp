/*
 * Carries length-delimited frames over a byte stream, sealing and opening each payload when a
 * cipher is set. next_frame alternates between decoding what read_buf_ holds and reading more,
 * with readable_, eof_ and errored_ keeping its place between calls. send_bytes goes the other
 * way: seal, encode into write_buf_, then drain that buffer to the stream. PlainTcpStream is the
 * byte stream over a socket and may read or write less than asked, so the transport does the
 * looping. Both directions share the codec and the cipher.
 */
#include "kvt_common/net/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/net/framed_stream.hpp"
#include "kvt_common/net/timeout.hpp"

namespace kvt_common::tcp {

namespace asio = boost::asio;
using asio::awaitable;

// Both directions try the non-blocking call first and wait for readiness only when it would
// block: a frame that can go out or come in at once costs no trip through the event loop.
awaitable<Result<std::size_t>> PlainTcpStream::read(std::span<std::uint8_t> into) {
  boost::system::error_code ec;
  // Without non-blocking mode read_some would wait inside the call instead of reporting
  // would_block, and so hold up the event loop's thread.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  for (;;) {
    const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    // The peer's close is reported as 0 bytes and not as an error; next_frame takes 0 for the end
    // of the stream.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return error_from_asio(ec);
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return error_from_asio(wait_ec);
  }
}

awaitable<Result<std::size_t>> PlainTcpStream::write(ByteView bytes) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  for (;;) {
    // May take only part of the bytes; flush_write_buffer calls again with the rest.
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
      co_return error_from_asio(ec);
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return error_from_asio(wait_ec);
  }
}

awaitable<Result<void>> PlainTcpStream::flush() { co_return Result<void>(); }

awaitable<Result<void>> PlainTcpStream::shutdown() {
  boost::system::error_code ec;
  // Ends the sending half only, so data from the peer can still be read.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return error_from_asio(ec);
  co_return Result<void>();
}

awaitable<Result<std::size_t>> PlainTcpStream::write_vectored(std::span<const ByteView> buffers) {
  // Scatter-gather through one system call; more buffers than this go out in later calls.
  std::array<asio::const_buffer, 16> out;
  std::size_t count = 0;
  for (const ByteView& b : buffers) {
    if (count == out.size()) break;
    out[count++] = asio::buffer(b.data(), b.size());
  }
  // The write may end in the middle of a buffer, so the caller has to go on from the returned byte
  // count.
  auto [ec, n] = co_await socket_.async_write_some(std::span(out.data(), count),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_from_asio(ec);
  co_return n;
}

TcpTransport::TcpTransport(std::unique_ptr<ByteStream> inner, asio::ip::tcp::endpoint local_addr)
    : inner_(std::move(inner)),
      read_buf_(transport_buffer_capacity),
      write_buf_(transport_buffer_capacity),
      local_addr_(local_addr) {}

TcpTransport::NextFrame TcpTransport::opened(ByteView frame) {
  Bytes payload(frame.begin(), frame.end());
  if (cipher_) {
    if (Result<void> r = cipher_->open_frame(payload); !r) return r.error();
  }
  return std::optional<Bytes>(std::move(payload));
}

awaitable<TcpTransport::NextFrame> TcpTransport::next_frame() {
  using bytes_codec::FrameCodec;
  for (;;) {
    // The call after a stream or decoding error reports the end once and clears the flags; a later
    // call reads from the stream again.
    if (errored_) {
      errored_ = false;
      readable_ = false;
      co_return std::optional<Bytes>();
    }
    // One read may bring several frames. readable_ stays set after a decoded frame, so the next
    // call looks in the buffer before it reads.
    if (readable_) {
      auto decoded = codec_.decode(read_buf_);
      if (!decoded) {
        errored_ = true;
        co_return decoded.error();
      }
      if (decoded->has_value()) co_return opened(**decoded);
      if (eof_) {
        // A header already taken off the buffer is part of an unfinished frame too: a stream
        // that ends there has lost a frame, which is no clean end.
        if (read_buf_.empty() && codec_.state() == FrameCodec::State::Head) {
          readable_ = false;
          co_return std::optional<Bytes>();
        }
        errored_ = true;
        co_return bytes_codec::bytes_remaining_on_stream();
      }
      readable_ = false;
    }

    // Makes sure there is free space: a read into an empty span could return 0 and be taken for
    // the end of the stream.
    read_buf_.reserve(1);
    Result<std::size_t> n = co_await inner_->read(read_buf_.free_space());
    if (!n) {
      // A read abandoned by a time limit is no failure of the stream: what was received stays
      // buffered for the next call.
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) errored_ = true;
      co_return n.error();
    }
    if (*n == 0) {
      if (eof_) co_return std::optional<Bytes>();
      // The first 0 does not return at once but goes round the loop again, so that buffered frames
      // still come out and a cut-off one is noticed.
      eof_ = true;
    } else {
      read_buf_.commit(*n);
      eof_ = false;
    }
    readable_ = true;
  }
}

awaitable<Result<void>> TcpTransport::send_bytes(ByteView payload) {
  if (!cipher_) co_return co_await write_frame(payload);
  // The sealed bytes live in this coroutine until the write ends, because write_frame holds only a
  // view of them.
  const Bytes sealed = cipher_->seal_frame(payload);
  co_return co_await write_frame(sealed);
}

awaitable<Result<void>> TcpTransport::write_frame(ByteView payload) {
  // A timeout of 0 means no limit.
  if (send_timeout_ms_ == 0) co_return co_await write_frame_now(payload);
  co_return co_await with_timeout_ms(send_timeout_ms_, write_frame_now(payload));
}

awaitable<Result<void>> TcpTransport::write_frame_now(ByteView payload) {
  // Bytes left over from an unfinished send stay in write_buf_ and go out ahead of this frame,
  // which keeps the frame boundaries intact.
  if (write_buf_.size() >= transport_flush_threshold) {
    if (Result<void> r = co_await flush_write_buffer(); !r) co_return r;
  }
  if (Result<void> r = codec_.encode(payload, write_buf_); !r) co_return r;
  co_return co_await flush_write_buffer();
}

awaitable<Result<void>> TcpTransport::flush_write_buffer() {
  while (!write_buf_.empty()) {
    Result<std::size_t> n = co_await inner_->write(write_buf_.view());
    if (!n) co_return n.error();
    // A write of 0 bytes makes no progress, and the loop would repeat it without end.
    if (*n == 0) co_return bytes_codec::write_zero();
    // Only what was written is dropped: if 4 of 10 bytes went out, the other 6 remain for the next
    // round or a later send.
    write_buf_.consume(*n);
  }
  co_return co_await inner_->flush();
}

}  // namespace kvt_common::tcp
