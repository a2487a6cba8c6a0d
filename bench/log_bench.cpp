// Cost of one record in direct mode against a bare write(2) of the same line to a file in the
// same directory; and of a record that the maximum level drops.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvt_common/log/log.hpp"
#include "kvt_common/log/logging.hpp"
#include "kvt_common/paths.hpp"

namespace {

// The benchmarks share one Setup, built on first use, which points HOME at a temporary directory
// before logging starts there. The bare-write file goes into the log directory that Setup
// computes, so both sides write under the same home.
KVT_LOG_TARGET("bench::logging");

struct Setup {
  std::string home;
  std::string dir;
  std::optional<kvt_common::LoggerHandle> handle;

  Setup() {
    char tmpl[] = "/tmp/kvt-log-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    // mkdtemp replaces the X characters in place, so the array names the real directory only after
    // the call succeeds.
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv(kvt_common::log_level_env_var);
    kvt_common::config::set_app_name("TovarindBench");
    handle = kvt_common::init_logging(false, "bench");
    if (!handle) std::abort();
    dir = kvt_common::config::log_dir() + "/bench";
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  static Setup& instance() {
    // Built once, however many benchmarks run, and destroyed at normal exit, which removes the
    // home.
    static Setup s;
    return s;
  }
};

void BM_DirectRecord(benchmark::State& state) {
  Setup::instance();
  for (auto _ : state) KVT_INFO("Username: {}", "alice");
}
BENCHMARK(BM_DirectRecord);

void BM_BareWriteOfTheSameLine(benchmark::State& state) {
  const std::string path = Setup::instance().dir + "/bare.log";
  // The function may run several times with different iteration counts; O_TRUNC starts each from
  // an empty file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const std::string line =
      "[2024-05-01 14:03:07.123456 +02:00] INFO [bench/log_bench.cpp:50] Username: alice\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_BareWriteOfTheSameLine);

void BM_RecordBelowTheMaximumLevel(benchmark::State& state) {
  // Called ahead of the loop so that starting the logger is not timed.
  Setup::instance();
  for (auto _ : state) KVT_TRACE("never formatted {}", state.iterations());
}
BENCHMARK(BM_RecordBelowTheMaximumLevel);

}  // namespace
