// A logger for tests that check log records: it keeps every record it is given, in order, and
// lets a test query them or wait for one written by another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/log/log.hpp"

namespace kvt_test {

struct LogEntry {
  kvt_common::log::Level level;
  std::string target;
  std::string file;  // relative to the project root; empty when unknown
  unsigned line = 0;
  std::string message;
};

class CapturingLogger : public kvt_common::log::Logger {
 public:
  bool enabled(kvt_common::log::Level, std::string_view) const noexcept override { return true; }
  void log(const kvt_common::log::Record& record) noexcept override;

  // Every record kept so far, in order.
  std::vector<LogEntry> entries() const;
  // Every record kept so far, and forgets them.
  std::vector<LogEntry> take();
  void clear();

  // "target: message" of the records of `level` or a more severe one, in order.
  std::vector<std::string> lines_at_least(kvt_common::log::Level level) const;
  // The messages of the records of exactly `level`, in order.
  std::vector<std::string> messages_at(kvt_common::log::Level level) const;
  // The messages of the records of `target`, in order.
  std::vector<std::string> messages_of(std::string_view target) const;

  // Waits until a record of `target` has a message that satisfies `match`; false after `limit`.
  bool wait_for(std::string_view target, const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogEntry> entries_;
};

// Installs the capturing logger at Trace on the first call in the process and returns it; later
// calls return the same logger with what it kept (call clear() to start afresh). It is cleared
// as each test starts, so a test sees only what was logged since.
CapturingLogger& capture_logs();

}  // namespace kvt_test
