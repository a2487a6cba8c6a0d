#include "kvt_common/log/log.hpp"

#include <mutex>
#include <vector>

namespace kvt_common::log {

namespace {

std::mutex& logger_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// Written once under the mutex (again only by tests), then only read; the atomic makes the write
// visible.
std::atomic<Logger*> installed{nullptr};
std::shared_ptr<Logger>& installed_owner() {
  // Never destroyed: detached threads (the key-pair store, the probes) may still use it while
  // the process exits and runs its static destructors.
  static std::shared_ptr<Logger>& owner = *new std::shared_ptr<Logger>;
  return owner;
}

}  // namespace

namespace detail {

std::atomic<int> max_level{0};

bool enabled(Level level, std::string_view target) noexcept {
  Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, unsigned line,
           std::string message) noexcept {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, file ? std::string_view(file) : std::string_view(), line,
                     message});
}

void uninstall_logger_for_testing() noexcept {
  std::lock_guard lock(logger_mutex());
  // The logger stays alive: a thread may be inside it right now.
  static auto& retired = *new std::vector<std::shared_ptr<Logger>>;
  try {
    retired.push_back(installed_owner());
  } catch (...) {
    return;
  }
  installed.store(nullptr, std::memory_order_release);
  installed_owner().reset();
  max_level.store(0, std::memory_order_relaxed);
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool set_logger(std::shared_ptr<Logger> logger, Level level) noexcept {
  if (!logger) return false;
  std::lock_guard lock(logger_mutex());
  if (installed.load(std::memory_order_relaxed) != nullptr) return false;
  installed_owner() = std::move(logger);
  installed.store(installed_owner().get(), std::memory_order_release);
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

Level max_level() noexcept { return static_cast<Level>(detail::max_level.load()); }

}  // namespace kvt_common::log
