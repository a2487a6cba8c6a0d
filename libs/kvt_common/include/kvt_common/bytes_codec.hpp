// The length-prefix frame codec of the IPC sockets and of the TCP streams to rendezvous servers.
//
// A frame is a header of one to four bytes followed by the payload. The header holds
// (payload length << 2) | (header bytes - 1) in little-endian order, so the two low bits of the
// first byte say how many header bytes follow; the writer always uses the shortest header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kvt_common/result.hpp"

namespace kvt_common::bytes_codec {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A growable byte buffer whose live bytes are [begin, end) of one allocation. Consuming from
// the front only moves `begin`, so frames are split off without moving the bytes behind them;
// the live bytes are moved to the front only when the tail has no room left for a reservation.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity = 0);
  ByteBuffer(ByteBuffer&&) noexcept;
  ByteBuffer& operator=(ByteBuffer&&) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() = default;

  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  const std::uint8_t* data() const noexcept { return storage_.get() + begin_; }
  ByteView view() const noexcept { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return storage_[begin_ + i]; }

  // Bytes that can be held without a new allocation (live bytes included).
  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes that can be appended behind the live bytes without moving or allocating.
  std::size_t tail_room() const noexcept { return capacity_ - end_; }

  // Makes room for `additional` more bytes behind the live ones; afterwards
  // tail_room() >= additional. A new allocation doubles the capacity, but leaves no more than
  // `at_most` bytes of room behind the live ones (at_most >= additional).
  void reserve(std::size_t additional,
               std::size_t at_most = std::numeric_limits<std::size_t>::max());
  // The free tail, to be filled and then committed.
  std::span<std::uint8_t> free_space() noexcept { return {storage_.get() + end_, tail_room()}; }
  // Marks `n` bytes of the free tail as live (n <= tail_room()).
  void commit(std::size_t n) noexcept { end_ += n; }
  void append(ByteView bytes);
  void append(std::string_view text) { append(as_bytes(text)); }
  // Drops `n` live bytes from the front (n <= size()). The dropped bytes stay where they are
  // until the buffer is next written to.
  void consume(std::size_t n) noexcept;
  void clear() noexcept { begin_ = end_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The largest payload a header can describe: 2^30 - 1 bytes.
inline constexpr std::size_t max_frame_payload = (std::size_t{1} << 30) - 1;

// Room for a payload is made as its bytes arrive: at least this much at a time, or as much as
// has arrived so far when that is more, never more than the rest of the payload. So a header
// alone costs no more than this, and a large payload that does arrive takes few regrowths.
inline constexpr std::size_t frame_growth_step = 64 * 1024;

// Writes the shortest header for `length` (at most max_frame_payload) into `out` and returns its
// size, 1 to 4.
std::size_t write_header(std::size_t length, std::uint8_t (&out)[4]) noexcept;

class FrameCodec {
 public:
  enum class State { Head, Body };

  FrameCodec() = default;
  FrameCodec(bool raw, std::size_t max_packet_length) noexcept
      : raw_(raw), max_packet_length_(max_packet_length) {}

  // Appends one frame holding `payload` to `out`. A payload over max_frame_payload fails with
  // "Overflow" (kind InvalidInput) and leaves `out` as it was.
  Result<void> encode(ByteView payload, ByteBuffer& out) const;

  // Takes the next whole frame off the front of `in`: the frame, none while more bytes are
  // needed, or "Too big packet" (kind InvalidData) for a length above max_packet_length. The
  // frame views bytes of `in` and stays valid until `in` is next written to.
  Result<std::optional<ByteView>> decode(ByteBuffer& in);

  State state() const noexcept { return state_; }
  // The payload length awaited in state Body.
  std::size_t body_length() const noexcept { return body_length_; }
  bool raw() const noexcept { return raw_; }
  std::size_t max_packet_length() const noexcept { return max_packet_length_; }

 private:
  // Room for the next bytes of the payload awaited in state Body.
  void make_room_for_body(ByteBuffer& in, bool header_just_read) const;

  State state_ = State::Head;
  std::size_t body_length_ = 0;
  bool raw_ = false;
  std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace kvt_common::bytes_codec
