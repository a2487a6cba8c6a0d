// Encoding and decoding one frame, against a plain copy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kvt_common/bytes_codec.hpp"

namespace bc = kvt_common::bytes_codec;

namespace {

std::vector<std::uint8_t> payload_of(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  return payload;
}

// One frame written into a send buffer and read back out of it, as a connection does: the
// buffer is reused from frame to frame.
void BM_FrameEncodeDecode(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  bc::FrameCodec codec;
  bc::ByteBuffer buf(8192);
  for (auto _ : state) {
    if (!codec.encode(payload, buf)) state.SkipWithError("encode failed");
    auto frame = codec.decode(buf);
    if (!frame || !frame->has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize((*frame)->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  // The copy lands 64 bytes into its block: a destination a few bytes behind the source modulo
  // 4 KiB makes this machine's string-copy instruction many times slower, which would flatter
  // the codec.
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(payload.size() + 64);
  std::uint8_t* out = block.get() + 64;
  for (auto _ : state) {
    std::memcpy(out, payload.data(), payload.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_FrameEncodeDecode)->Arg(16)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1024)->Arg(64 * 1024);
