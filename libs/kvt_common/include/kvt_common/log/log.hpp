// The logging facade of the whole project.
//
// Every record carries a level, a target (the module path of the namespace that logs it), the
// source path and line of the statement, and the message. Records are filtered by level and
// target before their message is formatted. Until a logger is installed the maximum level is
// Off, so records emitted earlier are discarded without being formatted.
//
// A namespace names its target once per source file with KVT_LOG_TARGET("kvt_common::config");
// code outside such a file logs with the fallback target "tovarind".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace kvt_common::log {

// Least to most verbose; Off lets nothing through.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // empty when unknown
  unsigned line;          // 0 when unknown
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a record of this level and target would be written (before formatting).
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void log(const Record& record) noexcept = 0;
  virtual void flush() noexcept {}
};

namespace detail {
extern std::atomic<int> max_level;
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, const char* file, unsigned line,
           std::string message) noexcept;
// Removes the installed logger, as if none had been installed; it is kept alive, not destroyed.
// For tests of the logger's set-up; nothing else calls it.
void uninstall_logger_for_testing() noexcept;
}  // namespace detail

// Installs the process's one logger and its maximum level; false (and nothing changes) when a
// logger is already installed. There is no way to remove it again.
bool set_logger(std::shared_ptr<Logger> logger, Level max_level) noexcept;
Level max_level() noexcept;

inline bool level_passes(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

}  // namespace kvt_common::log

// Fallback target for code that names none.
inline constexpr std::string_view kvt_log_target = "tovarind";

#define KVT_LOG_TARGET(target) \
  [[maybe_unused]] static constexpr ::std::string_view kvt_log_target = target

#define KVT_LOG(level, ...)                                                                   \
  do {                                                                                        \
    constexpr ::kvt_common::log::Level kvt_level_ = (level);                                  \
    if (::kvt_common::log::level_passes(kvt_level_) &&                                        \
        ::kvt_common::log::detail::enabled(kvt_level_, kvt_log_target))                       \
      ::kvt_common::log::detail::write(kvt_level_, kvt_log_target, __FILE__, __LINE__,        \
                                       ::fmt::format(__VA_ARGS__));                           \
  } while (false)

#define KVT_ERROR(...) KVT_LOG(::kvt_common::log::Level::Error, __VA_ARGS__)
#define KVT_WARN(...) KVT_LOG(::kvt_common::log::Level::Warn, __VA_ARGS__)
#define KVT_INFO(...) KVT_LOG(::kvt_common::log::Level::Info, __VA_ARGS__)
#define KVT_DEBUG(...) KVT_LOG(::kvt_common::log::Level::Debug, __VA_ARGS__)
#define KVT_TRACE(...) KVT_LOG(::kvt_common::log::Level::Trace, __VA_ARGS__)
