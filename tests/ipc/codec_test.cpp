#include "kvt_common/bytes_codec.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bc = kvt_common::bytes_codec;
using kvt_common::ErrorKind;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> contents(const bc::ByteBuffer& buf) {
  return {buf.view().begin(), buf.view().end()};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Decodes every whole frame currently in `in`.
std::vector<std::string> decode_all(bc::FrameCodec& codec, bc::ByteBuffer& in) {
  std::vector<std::string> frames;
  for (;;) {
    auto r = codec.decode(in);
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || !r->has_value()) return frames;
    frames.emplace_back(bc::as_text(**r));
  }
}

}  // namespace

// Header bytes of worked examples, first byte first.
TEST(FrameCodecTest, HeaderExamples) {
  struct Case {
    std::size_t length;
    std::vector<std::uint8_t> header;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {5, bytes({0x14})},
      {13, bytes({0x34})},
      {24, bytes({0x60})},
      {63, bytes({0xFC})},
      {64, bytes({0x01, 0x01})},
      {300, bytes({0xB1, 0x04})},
      {16383, bytes({0xFD, 0xFF})},
      {16384, bytes({0x02, 0x00, 0x01})},
      {20000, bytes({0x82, 0x38, 0x01})},
      {4194303, bytes({0xFE, 0xFF, 0xFF})},
      {4194304, bytes({0x03, 0x00, 0x00, 0x01})},
      {1073741823, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::uint8_t header[4];
    std::size_t n = bc::write_header(c.length, header);
    EXPECT_EQ(std::vector<std::uint8_t>(header, header + n), c.header);
  }
}

// Lengths at the edges of each header size: the encoded frame has the shortest header and
// decodes back to the same payload.
TEST(FrameCodecTest, EncodeDecodeAtHeaderSizeBoundaries) {
  struct Case {
    std::size_t length;
    std::size_t header_size;
  };
  const Case cases[] = {{0, 1},     {63, 1},      {64, 2},     {16383, 2},
                        {16384, 3}, {4194303, 3}, {4194304, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string payload = pattern(c.length);
    bc::FrameCodec codec;
    bc::ByteBuffer buf(8192);
    ASSERT_TRUE(codec.encode(bc::as_bytes(payload), buf).has_value());
    EXPECT_EQ(buf.size(), c.header_size + c.length);
    EXPECT_EQ(buf[0] & 3u, c.header_size - 1);
    auto frames = decode_all(codec, buf);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(codec.state(), bc::FrameCodec::State::Head);
  }
}

// A three-byte header that arrives one byte at a time, then the payload in two pieces: nothing
// comes out until the last byte, and room for the whole payload is made once the header is in.
TEST(FrameCodecTest, FrameArrivingInPieces) {
  const std::string payload = pattern(20000);
  bc::FrameCodec codec;
  bc::ByteBuffer in(8192);
  const auto header = bytes({0x82, 0x38, 0x01});

  for (std::size_t i = 0; i < header.size(); ++i) {
    in.append(bc::ByteView(&header[i], 1));
    auto r = codec.decode(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << "after header byte " << i;
  }
  EXPECT_EQ(codec.state(), bc::FrameCodec::State::Body);
  EXPECT_EQ(codec.body_length(), 20000u);
  EXPECT_TRUE(in.empty());
  EXPECT_GE(in.tail_room(), 20000u);

  const std::size_t capacity_after_header = in.capacity();
  in.append(bc::as_bytes(std::string_view(payload).substr(0, 12345)));
  auto partial = codec.decode(in);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());

  in.append(bc::as_bytes(std::string_view(payload).substr(12345)));
  EXPECT_EQ(in.capacity(), capacity_after_header);  // no regrowth while the body arrives
  auto frame = codec.decode(in);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ(bc::as_text(**frame), payload);
}

TEST(FrameCodecTest, SeveralFramesInOneBufferAndOverlongHeaders) {
  bc::FrameCodec codec;
  bc::ByteBuffer in(8192);
  // "ab" with a 1-byte header, an empty frame with a needlessly long 2-byte header (01 00), "xyz"
  // with a needless 4-byte header, an empty frame with a 3-byte header, then half a frame.
  in.append(bc::ByteView(bytes({0x08, 'a', 'b', 0x01, 0x00, 0x0F, 0x00, 0x00, 0x00, 'x', 'y', 'z',
                                0x02, 0x00, 0x00, 0x10, 'q'})));
  EXPECT_EQ(decode_all(codec, in), (std::vector<std::string>{"ab", "", "xyz", ""}));
  EXPECT_EQ(codec.state(), bc::FrameCodec::State::Body);
  EXPECT_EQ(codec.body_length(), 4u);
  EXPECT_EQ(contents(in), bytes({'q'}));
  in.append(std::string_view("rst"));
  EXPECT_EQ(decode_all(codec, in), (std::vector<std::string>{"qrst"}));
}

TEST(FrameCodecTest, LargestHeaderWaitsForItsPayload) {
  bc::FrameCodec codec;
  bc::ByteBuffer in(8192);
  in.append(bc::ByteView(bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'})));
  auto r = codec.decode(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(codec.state(), bc::FrameCodec::State::Body);
  EXPECT_EQ(codec.body_length(), 1073741823u);
  EXPECT_EQ(contents(in), bytes({'a'}));
}

// A header alone never reserves what it announces: room follows the bytes that have arrived
// (geometric steps, so a large payload takes few regrowths) and never passes the payload's end.
TEST(FrameCodecTest, PayloadRoomFollowsTheBytesThatArrive) {
  struct Case {
    std::vector<std::uint8_t> header;
    std::size_t length;
    std::size_t piece;
    std::size_t sent;  // payload bytes fed in before the check ends
  };
  const Case cases[] = {
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), bc::max_frame_payload, 1000, 3},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF}), bc::max_frame_payload, 100'000, 5'000'000},
      {bytes({0x82, 0x4F, 0x12}), 300'000, 10'000, 300'000},  // 300000 << 2 | 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    bc::FrameCodec codec;
    bc::ByteBuffer in(8192);
    in.append(bc::ByteView(c.header));
    auto head = codec.decode(in);
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(codec.body_length(), c.length);
    EXPECT_LE(in.capacity(), 8192 + bc::frame_growth_step);

    const std::string piece = pattern(c.piece);
    std::size_t sent = 0;
    std::size_t regrowths = 0;
    std::optional<bc::ByteView> frame;
    while (sent < c.sent && !frame) {
      const std::size_t n = std::min(c.piece, c.sent - sent);
      const std::size_t capacity_before = in.capacity();
      in.append(bc::as_bytes(std::string_view(piece).substr(0, n)));
      sent += n;
      auto r = codec.decode(in);
      ASSERT_TRUE(r.has_value());
      frame = *r;
      if (in.capacity() != capacity_before) ++regrowths;
      EXPECT_LE(in.capacity(), 2 * sent + bc::frame_growth_step + c.piece) << sent;
      EXPECT_LE(in.capacity(), std::max<std::size_t>(8192, c.length)) << sent;
    }
    EXPECT_LE(regrowths, 10u);
    EXPECT_EQ(frame.has_value(), sent == c.length);
    if (frame) {
      EXPECT_EQ(frame->size(), c.length);
    }
  }
}

TEST(FrameCodecTest, LengthAboveTheLimitIsTooBigPacket) {
  bc::FrameCodec codec(false, 4);
  bc::ByteBuffer in(16);
  in.append(bc::ByteView(bytes({0x10, 'a', 'b', 'c', 'd', 0x14, 'a', 'b', 'c', 'd', 'e'})));
  auto first = codec.decode(in);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(bc::as_text(**first), "abcd");
  auto second = codec.decode(in);
  ASSERT_TRUE(second.has_error());
  EXPECT_EQ(second.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(second.error().message, "Too big packet");
}

// 2^30 bytes do not fit a header. The payload is a reserved, never touched mapping, so the
// test does not need a gigabyte of memory.
TEST(FrameCodecTest, OverflowLeavesTheOutputUnchanged) {
  const std::size_t size = std::size_t{1} << 30;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  bc::FrameCodec codec;
  bc::ByteBuffer out(8192);
  out.append(std::string_view("kept"));
  auto r = codec.encode(bc::ByteView(static_cast<const std::uint8_t*>(map), size), out);
  ::munmap(map, size);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(bc::as_text(out.view()), "kept");
  // The codec is still usable.
  ASSERT_TRUE(codec.encode(bc::as_bytes("ok"), out).has_value());
  EXPECT_EQ(contents(out), bytes({'k', 'e', 'p', 't', 0x08, 'o', 'k'}));
}

TEST(FrameCodecTest, RawModePassesBytesThrough) {
  bc::FrameCodec codec(true, SIZE_MAX);
  bc::ByteBuffer buf(8);
  auto empty = codec.decode(buf);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(codec.encode(bc::as_bytes("\x03xy"), buf).has_value());
  ASSERT_TRUE(codec.encode(bc::as_bytes("z"), buf).has_value());
  EXPECT_EQ(bc::as_text(buf.view()), "\x03xyz");
  auto all = codec.decode(buf);
  ASSERT_TRUE(all.has_value() && all->has_value());
  EXPECT_EQ(bc::as_text(**all), "\x03xyz");
  EXPECT_TRUE(buf.empty());
}

// The buffer keeps its bytes in order through consumption, compaction and growth.
TEST(ByteBufferTest, ReserveKeepsLiveBytes) {
  bc::ByteBuffer buf(8);
  buf.append(std::string_view("abcdefgh"));
  buf.consume(5);
  EXPECT_EQ(bc::as_text(buf.view()), "fgh");
  buf.reserve(4);  // fits by moving "fgh" to the front
  EXPECT_EQ(buf.capacity(), 8u);
  EXPECT_GE(buf.tail_room(), 4u);
  buf.append(std::string_view("ijkl"));
  EXPECT_EQ(bc::as_text(buf.view()), "fghijkl");
  buf.append(std::string_view("mnopqrstuvwxyz"));  // grows
  EXPECT_EQ(bc::as_text(buf.view()), "fghijklmnopqrstuvwxyz");
  buf.consume(buf.size());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.tail_room(), buf.capacity());

  bc::ByteBuffer empty;
  EXPECT_EQ(empty.capacity(), 0u);
  empty.append(std::string_view("x"));
  EXPECT_EQ(bc::as_text(empty.view()), "x");
}
