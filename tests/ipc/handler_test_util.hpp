// Helpers of the request-handler tests: a logger that keeps every record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/log.hpp"

namespace handler_test {

struct LogLine {
  kvt_common::log::Level level;
  std::string target;
  std::string file;
  unsigned line = 0;
  std::string message;
};

class CapturingLogger : public kvt_common::log::Logger {
 public:
  bool enabled(kvt_common::log::Level, std::string_view) const noexcept override { return true; }
  void log(const kvt_common::log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        {r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Messages at `level` and above in severity, as "TARGET: message", in order.
  std::vector<std::string> messages(kvt_common::log::Level level = kvt_common::log::Level::Info) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (static_cast<int>(l.level) <= static_cast<int>(level))
        out.push_back(l.target + ": " + l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Installs the capturing logger at Trace (once per process) and returns it, emptied.
inline CapturingLogger& capture_logs() {
  static std::shared_ptr<CapturingLogger> logger = [] {
    auto l = std::make_shared<CapturingLogger>();
    kvt_common::log::set_logger(l, kvt_common::log::Level::Trace);
    return l;
  }();
  logger->clear();
  return *logger;
}

}  // namespace handler_test
