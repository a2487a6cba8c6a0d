// The service's file logger: daily rotation, 31 rotated files kept, level specification from
// the environment variable KVT_LOG (default "debug").
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace kvt_common {

// The environment variable that carries the level specification.
inline constexpr const char* log_level_env_var = "KVT_LOG";

class LoggerHandle {
 public:
  explicit LoggerHandle(std::shared_ptr<void> writers) : writers_(std::move(writers)) {}
  LoggerHandle(LoggerHandle&&) noexcept = default;
  LoggerHandle& operator=(LoggerHandle&&) noexcept = default;
  // Releasing the handle flushes the writers it refers to; the logger stays installed.
  ~LoggerHandle();
  void flush();

 private:
  std::shared_ptr<void> writers_;
};

// Sets up the file logger in `log_dir()/name` at most once per process; none when it already
// ran or the logger cannot be started. `is_async` chooses buffered writes through a thread.
std::optional<LoggerHandle> init_logging(bool is_async, std::string_view name);

}  // namespace kvt_common
