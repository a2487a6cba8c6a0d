/*
 * Splits a byte stream into length-prefixed frames and turns payloads into such a stream, using a
 * buffer whose live bytes lie between two offsets. Bytes are appended at the tail and consumed at
 * the front; the decoder takes a header of one to four bytes, remembers the body length, and hands
 * out the body once it has fully arrived. That state stays in the codec between calls, so one
 * codec must stay with one incoming stream. Decoded frames are views into the input buffer and
 * must be used before it is filled again. In raw mode bytes pass through without headers.
 */
#include "kvt_common/bytes_codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace kvt_common::bytes_codec {

ByteBuffer::ByteBuffer(std::size_t capacity)
    : storage_(capacity ? std::make_unique_for_overwrite<std::uint8_t[]>(capacity) : nullptr),
      capacity_(capacity) {}

// The offsets are zeroed together with the capacity, so the moved-from buffer is a valid empty one
// and can be filled again.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t additional, std::size_t at_most) {
  if (tail_room() >= additional) return;
  const std::size_t live = size();
  // Moving the live bytes to the front is enough when the consumed front makes up the room.
  if (capacity_ - live >= additional) {
    // Source and target may overlap, so this has to be memmove. With capacity 10, begin 6 and end
    // 9, a request for 5 finds too little tail but 7 free bytes in total, so the 3 live bytes move
    // to the front.
    if (live) std::memmove(storage_.get(), storage_.get() + begin_, live);
    begin_ = 0;
    end_ = live;
    return;
  }
  // Keeps the sum below from wrapping around to a small allocation.
  if (additional > std::numeric_limits<std::size_t>::max() - live) throw std::bad_alloc();
  const std::size_t needed = live + additional;
  std::size_t grown =
      capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity_ * 2;
  grown = std::max(grown, needed);
  // Caps the spare room that doubling would give, unless the cap is smaller than the request
  // itself. With 8192 live bytes in a full buffer of 8192, a request for 4096 and a cap of 5000,
  // doubling gives 16384 and the cap cuts it to 13192.
  if (at_most >= additional && grown - live > at_most) grown = live + at_most;
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
  if (live) std::memcpy(fresh.get(), storage_.get() + begin_, live);
  storage_ = std::move(fresh);
  capacity_ = grown;
  begin_ = 0;
  end_ = live;
}

void ByteBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

// Only the offsets move and the bytes stay where they are, which is what lets decode return a view
// of bytes it has already consumed. The caller must not pass more than size().
void ByteBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  // An emptied buffer starts again at the front, so the whole allocation serves the next read.
  if (begin_ == end_) begin_ = end_ = 0;
}

std::size_t write_header(std::size_t length, std::uint8_t (&out)[4]) noexcept {
  std::size_t size;
  if (length < 0x40)
    size = 1;
  else if (length < 0x4000)
    size = 2;
  else if (length < 0x40'0000)
    size = 3;
  else
    size = 4;
  // The two lowest bits hold the header size minus one, the bits above them the length, lowest
  // byte first. A length of 100 needs two bytes: 100 * 4 + 1 = 401 = 0x191, sent as 0x91 0x01. A
  // length of 2^30 or more would lose its top bits here.
  const std::uint32_t value = static_cast<std::uint32_t>(length << 2) | (size - 1);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return size;
}

Result<void> FrameCodec::encode(ByteView payload, ByteBuffer& out) const {
  if (raw_) {
    out.append(payload);
    return {};
  }
  if (payload.size() > max_frame_payload) return Error::invalid_input("Overflow");
  std::uint8_t header[4];
  const std::size_t header_size = write_header(payload.size(), header);
  // Room for header and payload is made at once, so the two appends cause at most one
  // reallocation.
  out.reserve(header_size + payload.size());
  out.append(ByteView(header, header_size));
  out.append(payload);
  return {};
}

Result<std::optional<ByteView>> FrameCodec::decode(ByteBuffer& in) {
  if (raw_) {
    if (in.empty()) return std::optional<ByteView>();
    ByteView all = in.view();
    in.consume(all.size());
    return std::optional<ByteView>(all);
  }
  bool header_just_read = false;
  if (state_ == State::Head) {
    if (in.empty()) return std::optional<ByteView>();
    // The first byte alone tells the header size. Nothing is consumed until the whole header is
    // there, so a partial one is simply read again on the next call.
    const std::size_t header_size = (in[0] & 3u) + 1;
    if (in.size() < header_size) return std::optional<ByteView>();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_size; ++i) value |= std::uint32_t{in[i]} << (8 * i);
    const std::size_t length = value >> 2;
    // The check comes before anything is consumed or any state changes, so calling again on the
    // same buffer gives the same error.
    if (length > max_packet_length_) return Error::invalid_data("Too big packet");
    in.consume(header_size);
    // From here later calls skip the header and wait for the body. A length of zero passes the
    // size test below at once and yields an empty frame, which differs from the empty optional
    // that means more bytes are needed.
    state_ = State::Body;
    body_length_ = length;
    header_just_read = true;
  }
  if (in.size() < body_length_) {
    make_room_for_body(in, header_just_read);
    return std::optional<ByteView>();
  }
  ByteView frame(in.data(), body_length_);
  in.consume(body_length_);
  state_ = State::Head;
  body_length_ = 0;
  return std::optional<ByteView>(frame);
}

void FrameCodec::make_room_for_body(ByteBuffer& in, bool header_just_read) const {
  // Every live byte belongs to the awaited payload here, so the buffer grows with what the peer
  // has sent, not with what its header announced: a step after the header, then, whenever the
  // tail gets short, as much again as has arrived (never past the payload's end).
  const std::size_t missing = body_length_ - in.size();
  const std::size_t wanted = std::min(missing, header_just_read ? frame_growth_step : 4096);
  in.reserve(wanted, std::min(missing, std::max(frame_growth_step, in.size())));
}

}  // namespace kvt_common::bytes_codec
