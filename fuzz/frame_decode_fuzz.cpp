// Fuzzes the frame decoder. The input is split into pieces as a socket might deliver it (the
// first byte seeds the piece sizes); decoding the pieces one by one must give exactly the frames
// that decoding the whole input at once gives, each frame must encode back to its own bytes, and
// the buffer never holds much more room than the bytes that have arrived.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/bytes_codec.hpp"

namespace {

namespace bc = kvt_common::bytes_codec;

struct Outcome {
  std::vector<std::string> frames;
  bool error = false;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Decodes `input` fed in pieces of the given sizes (cycled), with a small packet limit when
// `limit` is set.
Outcome decode(std::string_view input, const std::vector<std::size_t>& pieces,
               std::optional<std::size_t> limit) {
  bc::FrameCodec codec = limit ? bc::FrameCodec(false, *limit) : bc::FrameCodec();
  bc::ByteBuffer in(64);
  Outcome out;
  std::size_t at = 0;
  std::size_t next_piece = 0;
  while (at < input.size()) {
    const std::size_t n = std::min(pieces[next_piece++ % pieces.size()], input.size() - at);
    in.append(input.substr(at, n));
    at += n;
    for (;;) {
      auto r = codec.decode(in);
      if (!r) {
        out.error = true;
        return out;
      }
      if (!r->has_value()) break;
      out.frames.emplace_back(bc::as_text(**r));
    }
    if (codec.state() == bc::FrameCodec::State::Body &&
        in.capacity() > 2 * at + bc::frame_growth_step + 64)
      fail("the buffer holds far more room than the bytes that arrived");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::vector<std::size_t> pieces;
  for (unsigned seed = bytes[0] | 1u, i = 0; i < 8; ++i) {
    seed = seed * 1103515245u + 12345u;
    pieces.push_back(1 + (seed >> 16) % 97);
  }
  const std::optional<std::size_t> limit =
      (bytes[0] & 0x80) ? std::optional<std::size_t>(bytes[0] & 0x7F) : std::nullopt;

  const Outcome whole = decode(input, {input.size() ? input.size() : 1}, limit);
  const Outcome split = decode(input, pieces, limit);
  if (whole.error != split.error || whole.frames != split.frames)
    fail("pieces decode differently from the whole input");

  // Every frame encodes to the shortest header and its bytes, and decodes back to itself.
  for (const std::string& frame : whole.frames) {
    bc::ByteBuffer encoded;
    if (!bc::FrameCodec().encode(bc::as_bytes(frame), encoded)) fail("a decoded frame does not encode");
    bc::FrameCodec codec;
    auto again = codec.decode(encoded);
    if (!again || !again->has_value() || bc::as_text(**again) != frame || !encoded.empty())
      fail("an encoded frame does not decode to itself");
  }
  return 0;
}
