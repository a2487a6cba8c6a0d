// A stream socket carrying frames of the frame codec: a codec, a read buffer and a write
// buffer around any Boost.Asio stream (Unix-domain for the IPC, TCP for the rendezvous
// transports). One task uses a framed stream at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/latency_histogram.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common::bytes_codec {

inline constexpr std::size_t framed_initial_capacity = 8192;
// Bytes waiting in the write buffer at which a send flushes before it queues its frame.
inline constexpr std::size_t framed_backpressure_boundary = 8192;

// For benchmarks: while set, every framed stream records the time from handing out a frame to
// the end of the flush that follows it (a request's last byte read to its reply written).
inline std::atomic<LatencyHistogram*> read_to_reply_probe{nullptr};

// Sockets whose descriptor the framed stream may write to itself (Unix-domain and TCP sockets).
template <class Stream>
concept DirectlyWritable = requires(Stream& s) {
  { s.native_handle() } -> std::same_as<int>;
};

inline Error bytes_remaining_on_stream() { return Error::other("bytes remaining on stream"); }
inline Error write_zero() {
  return {ErrorKind::WriteZero, "failed to write frame to transport", 0};
}

template <class Stream>
class FramedStream {
 public:
  using Clock = std::chrono::steady_clock;
  // A frame, or none once the stream has ended.
  using NextFrame = Result<std::optional<ByteView>>;

  explicit FramedStream(Stream stream, FrameCodec codec = {})
      : stream_(std::move(stream)),
        codec_(codec),
        read_buf_(framed_initial_capacity),
        write_buf_(framed_initial_capacity) {}

  FramedStream(FramedStream&&) noexcept = default;
  FramedStream& operator=(FramedStream&&) noexcept = default;

  Stream& next_layer() noexcept { return stream_; }
  const Stream& next_layer() const noexcept { return stream_; }
  const FrameCodec& codec() const noexcept { return codec_; }
  const ByteBuffer& read_buffer() const noexcept { return read_buf_; }
  const ByteBuffer& write_buffer() const noexcept { return write_buf_; }

  // The next frame: its bytes (valid until the next operation on this stream), none when the
  // stream ended between frames, or an error: "bytes remaining on stream" when it ended inside a
  // frame, a decode error or the socket's error. After an error the stream reports its end.
  boost::asio::awaitable<NextFrame> async_next_frame() { return read_frame(std::nullopt); }

  // As async_next_frame, but fails with the time-out error once `deadline` has passed. Bytes
  // received so far stay buffered, also a frame whose header has been decoded, so a later call
  // goes on where this one stopped. A frame whose bytes are there by the deadline is returned.
  boost::asio::awaitable<NextFrame> async_next_frame_until(Clock::time_point deadline) {
    return read_frame(deadline);
  }

  // Queues one frame and flushes it. With framed_backpressure_boundary bytes or more already
  // waiting, they are flushed first.
  boost::asio::awaitable<Result<void>> async_send(ByteView payload) {
    if (write_buf_.size() >= framed_backpressure_boundary) {
      Result<void> flushed = co_await async_flush();
      if (!flushed) co_return flushed;
    }
    Result<void> encoded = codec_.encode(payload, write_buf_);
    if (!encoded) co_return encoded;
    co_return co_await async_flush();
  }

  // Writes the write buffer out until it is empty. Bytes written stay written; what could not be
  // written stays queued.
  //
  // On a socket the bytes are first offered to the socket directly, without waiting: a reply
  // that fits (the usual case) is then written at once and the task goes straight on to its next
  // read, instead of resuming only after every other task that is ready has had its turn. Only
  // when the socket takes nothing does the write wait for it to drain.
  boost::asio::awaitable<Result<void>> async_flush() {
    namespace asio = boost::asio;
    while (!write_buf_.empty()) {
      if constexpr (DirectlyWritable<Stream>) {
        const ssize_t written = ::send(stream_.native_handle(), write_buf_.data(), write_buf_.size(),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0) {
          write_buf_.consume(static_cast<std::size_t>(written));
          continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          co_return Error::from_errno(errno);
      }
      auto [ec, n] = co_await stream_.async_write_some(
          asio::buffer(write_buf_.data(), write_buf_.size()), asio::as_tuple(asio::use_awaitable));
      write_buf_.consume(n);
      if (ec) co_return error_from_asio(ec);
      if (n == 0) co_return write_zero();
    }
    if (frame_handed_out_at_) {
      if (auto* probe = read_to_reply_probe.load(std::memory_order_relaxed))
        probe->record(Clock::now() - *frame_handed_out_at_);
      frame_handed_out_at_.reset();
    }
    co_return Result<void>();
  }

 private:
  boost::asio::awaitable<NextFrame> read_frame(std::optional<Clock::time_point> deadline) {
    namespace asio = boost::asio;
    std::optional<asio::steady_timer> timer;
    for (;;) {
      if (errored_) co_return std::optional<ByteView>();
      NextFrame decoded = codec_.decode(read_buf_);
      if (!decoded) {
        errored_ = true;
        co_return decoded;
      }
      if (decoded->has_value()) {
        if (read_to_reply_probe.load(std::memory_order_relaxed)) frame_handed_out_at_ = Clock::now();
        co_return decoded;
      }
      if (eof_) {
        if (read_buf_.empty() && codec_.state() == FrameCodec::State::Head)
          co_return std::optional<ByteView>();
        errored_ = true;
        co_return bytes_remaining_on_stream();
      }

      read_buf_.reserve(1);
      auto space = read_buf_.free_space();
      boost::system::error_code ec;
      std::size_t n = 0;
      if (!deadline) {
        std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                           asio::as_tuple(asio::use_awaitable));
      } else {
        if (!timer) {
          timer.emplace(stream_.get_executor());
          timer->expires_at(*deadline);
        }
        auto [order, read_ec, read_n, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                stream_.async_read_some(asio::buffer(space.data(), space.size()), asio::deferred),
                timer->async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        ec = read_ec;
        n = read_n;
        // Bytes that arrived together with the deadline still count.
        if (n == 0 && ec == asio::error::operation_aborted) co_return Error::timed_out();
      }
      read_buf_.commit(n);
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        errored_ = true;
        co_return error_from_asio(ec);
      } else if (n == 0) {
        eof_ = true;
      }
    }
  }

  Stream stream_;
  FrameCodec codec_;
  ByteBuffer read_buf_;
  ByteBuffer write_buf_;
  bool eof_ = false;
  bool errored_ = false;
  std::optional<Clock::time_point> frame_handed_out_at_;  // only while the probe is set
};

}  // namespace kvt_common::bytes_codec
