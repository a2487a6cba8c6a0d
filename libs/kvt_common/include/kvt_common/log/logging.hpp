// The service's file logger: lines "[<local time>] LEVEL [file:line] message" in
// "<log_dir>/<name>/<program>_rCURRENT.log", rotated at the first record of each new local day to
// "<program>_r<creation time>.log", the 31 newest rotated files kept. Which records are written
// comes from the level specification in the environment variable SPDLOG_LEVEL (default "debug"):
//
//   SPDLOG_LEVEL="warn,libtovarind::ipc=trace"    Warn and Error everywhere, all of the IPC code
//   SPDLOG_LEVEL="kvt_common::config"             only the configuration store, at every level
//   SPDLOG_LEVEL="info/peer [0-9]+"               Info and above whose message matches the regex
//
// A value that breaks the grammar anywhere is ignored as a whole and "debug" applies.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace kvt_common {

namespace logging_detail {
class Writers;
}

// The environment variable that carries the level specification.
inline constexpr const char* log_level_env_var = "SPDLOG_LEVEL";

// A reference to the installed logger's writers. Releasing it shuts them down: the background
// clean-up of old files stops (later clean-ups run on the writing thread) and queued records are
// written. The logger itself stays installed and keeps writing; nothing uninstalls it.
class LoggerHandle {
 public:
  explicit LoggerHandle(std::shared_ptr<logging_detail::Writers> writers);
  LoggerHandle(LoggerHandle&&) noexcept;
  LoggerHandle& operator=(LoggerHandle&&) noexcept;
  ~LoggerHandle();

  // Writes out records still queued and waits for a clean-up that was asked for.
  void flush();
  // What releasing does; the handle is empty afterwards.
  void shutdown();

 private:
  std::shared_ptr<logging_detail::Writers> writers_;
};

// Sets up the file logger in `log_dir()/name` at most once per process; none when it already
// ran (whatever came of it) or the logger cannot be started. No file is opened until the first
// record. `is_async` hands records to a writer thread instead of writing each on the caller's
// thread with one write(2).
std::optional<LoggerHandle> init_logging(bool is_async, std::string_view name);

}  // namespace kvt_common
