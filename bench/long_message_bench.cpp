// Messages of a few megabytes that the one IPC thread handles while every other client waits:
// a settings map whose names arrive in descending order, the hardware-codec record written
// back as JSON, and a removal of trusted devices by a long list of hardware ids. Each is set
// against Boost.JSON doing the same amount of parsing or serialising on the same text.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/data/data_json.hpp"
#include "kvt_common/config/config.hpp"
#include "hwcodec_sample.hpp"
#include "pixora/common/hwcodec.hpp"
#include "private_home.hpp"

namespace {

namespace ipc = libtovarind::ipc;
namespace data = libtovarind::ipc::data;
namespace cfg = kvt_common::config;
namespace hw = pixora::common::hwcodec;

// An `Options` frame of about `bytes` bytes, its names in descending order ("k0000199999"
// first) or ascending.
std::string options_frame(std::size_t bytes, bool descending) {
  const std::size_t count = bytes / 18;  // "k0000000000":"v",
  std::vector<std::string> names;
  names.reserve(count);
  char name[24];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "k%010zu", descending ? count - 1 - i : i);
    names.emplace_back(name);
  }
  std::string text = R"({"t":"Options","c":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += '"';
    text += names[i];
    text += R"(":"v")";
  }
  text += "}}";
  return text;
}

void label_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetLabel(std::to_string(bytes) + " B");
}

void BM_DecodeOptionsDescending(benchmark::State& state) {
  const std::string text = options_frame(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) {
    auto d = ipc::decode_data(text);
    if (!d) state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(d);
  }
  label_bytes(state, text.size());
}

void BM_DecodeOptionsAscending(benchmark::State& state) {
  const std::string text = options_frame(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(ipc::decode_data(text));
  label_bytes(state, text.size());
}

void BM_BoostJsonParseOptions(benchmark::State& state) {
  const std::string text = options_frame(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
  }
  label_bytes(state, text.size());
}

BENCHMARK(BM_DecodeOptionsDescending)
    ->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOptionsAscending)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseOptions)
    ->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// A hardware-codec record whose compact JSON is about `bytes` bytes.
hw::HwCodecConfig codec_record(std::size_t bytes) { return bench::hwcodec_sample(bytes / 2 / 90); }

// `write` over a record of about `state.range(0)` compact bytes.
void time_codec_writer(benchmark::State& state, std::string (*write)(const hw::HwCodecConfig&)) {
  const hw::HwCodecConfig c = codec_record(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string s = write(c);
    size = s.size();
    benchmark::DoNotOptimize(s);
  }
  label_bytes(state, size);
}

void BM_HwCodecToJson(benchmark::State& state) {
  time_codec_writer(state, hw::hwcodec_config_to_json);
}

void BM_HwCodecToPrettyJson(benchmark::State& state) {
  time_codec_writer(state, hw::hwcodec_config_to_pretty_json);
}

void BM_BoostJsonSerializeHwCodec(benchmark::State& state) {
  const std::string text =
      hw::hwcodec_config_to_json(codec_record(static_cast<std::size_t>(state.range(0))));
  const boost::json::value tree = boost::json::parse(text);
  for (auto _ : state) {
    std::string s = boost::json::serialize(tree);
    benchmark::DoNotOptimize(s);
  }
  label_bytes(state, text.size());
}

BENCHMARK(BM_HwCodecToJson)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HwCodecToPrettyJson)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonSerializeHwCodec)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

cfg::Bytes hwid_of(std::size_t n) {
  cfg::Bytes b(8);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// 9,000 stored devices with eight-byte hardware ids; a `RemoveTrustedDevices` frame of 4 MB,
// a million ids, of which every thousandth names a stored device and the others, one byte
// long, none.
struct Removal {
  std::vector<cfg::TrustedDevice> stored;
  std::string frame;
  std::size_t kept = 0;  // stored devices the removal leaves
};

const Removal& removal() {
  static const Removal r = [] {
    Removal r;
    const std::int64_t now = cfg::detail::now_ms();
    for (std::size_t i = 0; i < 9000; ++i)
      r.stored.push_back({hwid_of(i), now, std::to_string(100000000 + i), "d", "Linux"});
    data::RemoveTrustedDevices m;
    for (std::size_t i = 0; i < 1'000'000; ++i)
      m.value.push_back(i % 1000 == 0 ? hwid_of(i / 1000)
                                      : cfg::Bytes{static_cast<std::uint8_t>(i % 10)});
    r.frame = ipc::data_to_json(ipc::Data{m});
    r.kept = r.stored.size() - 1000;
    return r;
  }();
  return r;
}

void BM_RemoveTrustedDevices(benchmark::State& state) {
  // The removal stores the list.
  bench::use_private_home();
  const Removal& r = removal();
  if (cfg::trusted_devices_to_json(r.stored).size() > cfg::trusted_devices_max_json)
    state.SkipWithError("the stored list is over its limit");
  for (auto _ : state) {
    state.PauseTiming();
    cfg::set_trusted_devices(r.stored);
    state.ResumeTiming();
    auto d = ipc::decode_data(r.frame);
    const auto* m = d ? std::get_if<data::RemoveTrustedDevices>(&*d) : nullptr;
    if (!m) {
      state.SkipWithError("the frame did not decode");
      break;
    }
    cfg::remove_trusted_devices(m->value);
  }
  if (cfg::get_trusted_devices().size() != r.kept)
    state.SkipWithError("not the devices expected were removed");
  label_bytes(state, r.frame.size());
}

void BM_BoostJsonParseRemoval(benchmark::State& state) {
  const Removal& r = removal();
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(r.frame, ec);
    benchmark::DoNotOptimize(v);
  }
  label_bytes(state, r.frame.size());
}

BENCHMARK(BM_RemoveTrustedDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseRemoval)->Unit(benchmark::kMillisecond);

}  // namespace
