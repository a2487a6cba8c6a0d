// The hardware-codec configuration's textual forms on a record of a realistic size (a few
// dozen entries: every codec a machine's drivers offer, for encoding and decoding).
#include <benchmark/benchmark.h>

#include "hwcodec_sample.hpp"
#include "pixora/common/hwcodec.hpp"
#include "pixora/common/hwcodec_store.hpp"

namespace hw = pixora::common::hwcodec;

namespace {

// The count applies to each of the two lists, so an argument of 32 makes a record of 64 entries.
hw::HwCodecConfig sample(std::size_t per_list) { return bench::hwcodec_sample(per_list); }

void BM_ReadCompact(benchmark::State& state) {
  // The text is prepared outside the loop; only reading it back is timed.
  const std::string text = hw::hwcodec_config_to_json(sample(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hw::read_hwcodec_config_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCompact)->Arg(4)->Arg(32);

void BM_ReadPretty(benchmark::State& state) {
  const std::string text = hw::hwcodec_config_to_pretty_json(sample(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hw::read_hwcodec_config_json(text));
  // The rate counts the pretty text's own length, layout included, so compare time per iteration,
  // not bytes per second, with the compact form at 32.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadPretty)->Arg(32);

void BM_WriteCompact(benchmark::State& state) {
  // The record is built once, so the loop times only the writing and the release of the resulting
  // text.
  const hw::HwCodecConfig c = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hw::hwcodec_config_to_json(c));
}
BENCHMARK(BM_WriteCompact)->Arg(4)->Arg(32);

// Times two steps together: producing the pretty text and passing it through config_file_text.
void BM_WritePrettyFileText(benchmark::State& state) {
  const hw::HwCodecConfig c = sample(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(hw::config_file_text(hw::hwcodec_config_to_pretty_json(c)));
}
BENCHMARK(BM_WritePrettyFileText)->Arg(32);

void BM_DebugForm(benchmark::State& state) {
  const hw::HwCodecConfig c = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hw::fmt_hwcodec_config(c));
}
BENCHMARK(BM_DebugForm)->Arg(32);

}  // namespace
