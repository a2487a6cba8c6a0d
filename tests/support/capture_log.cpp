/*
 * Collects log records in memory under a mutex and answers questions about them. Logging threads
 * append through log(), which wakes threads blocked in wait_for(); the filtering queries work on a
 * copy taken by entries(), so they hold no lock while they filter. capture_logs() installs one
 * logger for the process, and a test listener registered during static initialisation empties it
 * as each test starts.
 */
#include "support/capture_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

namespace kvt_test {

namespace {

// Stays null until capture_logs() has run, and the listener then has nothing to clear.
std::atomic<CapturingLogger*> installed{nullptr};

// Each test starts with no records, as it would in a process of its own: what earlier tests of
// the same program logged is forgotten.
class ForgetRecordsBetweenTests : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (CapturingLogger* logger = installed.load()) logger->clear();
  }
};

// Exists for the side effect of its initialiser; googletest takes ownership of the appended
// listener, so nothing here deletes it.
const bool listener_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetRecordsBetweenTests);
  return true;
}();

}  // namespace

void CapturingLogger::log(const kvt_common::log::Record& record) noexcept {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back({record.level, std::string(record.target), std::string(record.file),
                        record.line, std::string(record.message)});
  }
  changed_.notify_all();
}

std::vector<LogEntry> CapturingLogger::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LogEntry> CapturingLogger::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

void CapturingLogger::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// A lower numeric level counts as more severe, hence the `<=` on the converted values.
std::vector<std::string> CapturingLogger::lines_at_least(kvt_common::log::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : entries())
    if (static_cast<int>(e.level) <= static_cast<int>(level))
      out.push_back(e.target + ": " + e.message);
  return out;
}

std::vector<std::string> CapturingLogger::messages_at(kvt_common::log::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : entries())
    if (e.level == level) out.push_back(e.message);
  return out;
}

std::vector<std::string> CapturingLogger::messages_of(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : entries())
    if (e.target == target) out.push_back(e.message);
  return out;
}

bool CapturingLogger::wait_for(std::string_view target,
                               const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so a record that is already stored counts.
  // `match` runs with the mutex held and must not log or query this logger.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& e : entries_)
      if (e.target == target && match(e.message)) return true;
    return false;
  });
}

CapturingLogger& capture_logs() {
  static const std::shared_ptr<CapturingLogger> logger = [] {
    auto l = std::make_shared<CapturingLogger>();
    kvt_common::log::set_logger(l, kvt_common::log::Level::Trace);
    installed.store(l.get());
    return l;
  }();
  return *logger;
}

}  // namespace kvt_test
