// Helpers for the hardware-codec tests: a logger that keeps every record and lets a test wait
// for a line written by another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvt_common/log.hpp"

namespace hwcodec_test {

struct LogLine {
  kvt_common::log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger : public kvt_common::log::Logger {
 public:
  bool enabled(kvt_common::log::Level, std::string_view) const noexcept override { return true; }
  void log(const kvt_common::log::Record& r) noexcept override {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    changed_.notify_all();
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.target == target) out.push_back(l.message);
    return out;
  }
  // Waits until a line of `target` satisfies `match`; false after `limit`.
  bool wait_for(std::string_view target, const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.target == target && match(l.message)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// Installs the capturing logger at Trace (once per process) and returns it.
inline CapturingLogger& capture_logs() {
  static std::shared_ptr<CapturingLogger> logger = [] {
    auto l = std::make_shared<CapturingLogger>();
    kvt_common::log::set_logger(l, kvt_common::log::Level::Trace);
    return l;
  }();
  return *logger;
}

inline constexpr std::string_view target = "pixora::common::hwcodec";

}  // namespace hwcodec_test
