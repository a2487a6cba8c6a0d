// A byte stream with a read buffer and a write buffer of 8192 bytes each over a Boost.Asio
// stream (a TCP socket, or a TLS stream over one). Bytes read into the buffer beyond what a
// reader consumed stay there for later reads, so a line reader and the framed transport after
// it share one stream without losing bytes.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/framed_stream.hpp"
#include "kvt_common/net/tcp.hpp"

namespace kvt_common {

inline constexpr std::size_t buffered_stream_capacity = 8192;

template <class Stream>
class BufferedStream : public tcp::ByteStream {
 public:
  // `keep_alive` lives as long as the stream (the TLS context of a TLS stream).
  explicit BufferedStream(Stream stream, std::shared_ptr<void> keep_alive = {})
      : keep_alive_(std::move(keep_alive)),
        stream_(std::move(stream)),
        read_buf_(buffered_stream_capacity),
        write_buf_(buffered_stream_capacity) {}

  Stream& next_layer() noexcept { return stream_; }

  // The buffered bytes, reading more from the stream when none are left; empty at its end.
  boost::asio::awaitable<Result<tcp::ByteView>> fill_buf() {
    if (read_buf_.empty()) {
      Result<std::size_t> n = co_await read_some(read_buf_.free_space());
      if (!n) co_return n.error();
      read_buf_.commit(*n);
    }
    co_return read_buf_.view();
  }
  void consume(std::size_t n) noexcept { read_buf_.consume(n); }

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> into) override {
    // A large read with nothing buffered goes straight to the stream.
    if (read_buf_.empty() && into.size() >= buffered_stream_capacity)
      co_return co_await read_some(into);
    Result<tcp::ByteView> available = co_await fill_buf();
    if (!available) co_return available.error();
    const std::size_t n = std::min(available->size(), into.size());
    if (n) std::memcpy(into.data(), available->data(), n);
    consume(n);
    co_return n;
  }

  boost::asio::awaitable<Result<std::size_t>> write(tcp::ByteView bytes) override {
    if (write_buf_.size() + bytes.size() > buffered_stream_capacity) {
      if (Result<void> r = co_await flush_buffer(); !r) co_return r.error();
    }
    if (bytes.size() >= buffered_stream_capacity) co_return co_await write_some(bytes);
    write_buf_.append(bytes);
    co_return bytes.size();
  }

  boost::asio::awaitable<Result<void>> flush() override { co_return co_await flush_buffer(); }

  boost::asio::awaitable<Result<void>> shutdown() override {
    namespace asio = boost::asio;
    if (Result<void> r = co_await flush_buffer(); !r) co_return r;
    boost::system::error_code ec;
    if constexpr (requires { stream_.async_shutdown(asio::use_awaitable); }) {
      std::tie(ec) = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
      stream_.shutdown(asio::socket_base::shutdown_send, ec);
    }
    if (ec) co_return error_from_asio(ec);
    co_return Result<void>();
  }

  boost::asio::awaitable<Result<std::size_t>> write_vectored(
      std::span<const tcp::ByteView> buffers) override {
    std::size_t total = 0;
    for (const tcp::ByteView& b : buffers) total += b.size();
    if (write_buf_.size() + total <= buffered_stream_capacity) {
      for (const tcp::ByteView& b : buffers) write_buf_.append(b);
      co_return total;
    }
    for (const tcp::ByteView& b : buffers)
      if (!b.empty()) co_return co_await write(b);
    co_return std::size_t{0};
  }

  bool is_write_vectored() const override { return true; }

 private:
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) {
    namespace asio = boost::asio;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return error_from_asio(ec);
    co_return n;
  }

  boost::asio::awaitable<Result<std::size_t>> write_some(tcp::ByteView bytes) {
    namespace asio = boost::asio;
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return error_from_asio(ec);
    co_return n;
  }

  boost::asio::awaitable<Result<void>> flush_buffer() {
    while (!write_buf_.empty()) {
      Result<std::size_t> n = co_await write_some(write_buf_.view());
      if (!n) co_return n.error();
      if (*n == 0) co_return bytes_codec::write_zero();
      write_buf_.consume(*n);
    }
    co_return Result<void>();
  }

  std::shared_ptr<void> keep_alive_;
  Stream stream_;
  bytes_codec::ByteBuffer read_buf_;
  bytes_codec::ByteBuffer write_buf_;
};

}  // namespace kvt_common
