// The cost of a settings change (record write plus atomic, flushed replace of the secondary
// file) against a bare write of the same bytes plus rename, with and without the flushes; the
// rate of setting lookups; and the load of a secondary file whose settings table repeats one key
// over and over.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvt_common/config/config.hpp"
#include "private_home.hpp"

namespace cfg = kvt_common::config;

namespace {

void fill_options(int count) {
  cfg::OptionMap options;
  for (int i = 0; i < count; ++i)
    options.emplace("option-key-" + std::to_string(i), "value-" + std::to_string(i * 7));
  cfg::set_options(options);
}

void BM_SetOptionChanged(benchmark::State& state) {
  bench::use_private_home();
  fill_options(20);
  std::uint64_t n = 0;
  for (auto _ : state) cfg::set_option("changing", (++n % 2) ? "one" : "two");
}
BENCHMARK(BM_SetOptionChanged);

// The same bytes replaced by hand: written to a temporary file and renamed over the target.
// `flushed` adds what a store must do at the least to survive a power cut: the file flushed
// before the rename and the directory after it.
void bare_write_and_rename(benchmark::State& state, bool flushed) {
  bench::use_private_home();
  fill_options(20);
  cfg::set_option("changing", "one");
  std::string text = *cfg::config2_to_toml(cfg::config2_snapshot());
  std::string target = cfg::config_file_path("_bare");
  std::string tmp = target + ".tmp";
  std::string dir = std::filesystem::path(target).parent_path().string();
  cfg::write_config_file(target, [&] { return std::optional<std::string>(text); });
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        (flushed && ::fsync(fd) != 0))
      state.SkipWithError("write failed");
    ::close(fd);
    int dir_fd = flushed ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (std::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    if (flushed && (dir_fd < 0 || ::fsync(dir_fd) != 0))
      state.SkipWithError("directory flush failed");
    if (dir_fd >= 0) ::close(dir_fd);
  }
}

void BM_BareWriteAndRename(benchmark::State& state) { bare_write_and_rename(state, false); }
BENCHMARK(BM_BareWriteAndRename);

void BM_BareWriteFlushAndRename(benchmark::State& state) { bare_write_and_rename(state, true); }
BENCHMARK(BM_BareWriteFlushAndRename);

void BM_GetOption200(benchmark::State& state) {
  bench::use_private_home();
  fill_options(200);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg::get_option("option-key-" + std::to_string(i)));
    i = (i + 37) % 200;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOption200);

// `[options]` followed by `lines` lines `a = "1"` (8 bytes each): every entry but the last is a
// repeat that the loader drops. 64,000 lines make 512 KB, 128,000 lines 1 MB.
void BM_LoadRepeatedOptions(benchmark::State& state) {
  bench::use_private_home();
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string text = "[options]\n";
  text.reserve(text.size() + lines * 8);
  for (std::size_t k = 0; k < lines; ++k) text += "a = \"1\"\n";
  const std::string path = cfg::config_file_path("2");
  cfg::write_config_file(path, [&] { return std::optional<std::string>(text); });
  for (auto _ : state) {
    const cfg::Config2 loaded = cfg::init_config2();
    if (loaded.options.size() != 1) state.SkipWithError("the repeats did not load as one setting");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  std::error_code ec;
  std::filesystem::remove(path, ec);
}
BENCHMARK(BM_LoadRepeatedOptions)->Arg(1000)->Arg(8000)->Arg(64000)->Arg(128000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
