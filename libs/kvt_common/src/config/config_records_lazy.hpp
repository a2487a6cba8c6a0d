// A process-wide record built from its file on first use, and built again on the use after
// `forget` (tests only). Building runs once even when several threads arrive together, and a
// store made while building runs before any other thread sees the record.
//
// A build that gives none (the file exists but could not be read) leaves the defaults in the
// record for the callers at hand and the record unbuilt: the next use builds it again. The
// defaults are never stored over the file (the file is held, see `load_record_to_keep`), and a
// change made to them meanwhile is dropped by the next build.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "kvt_common/config/config.hpp"

namespace kvt_common::config::detail {

template <class T>
class LazyRecord {
 public:
  explicit LazyRecord(std::optional<T> (*build)()) : build_(build) {}

  SharedRecord<T>& get() {
    if (!built_.load(std::memory_order_acquire)) {
      std::lock_guard lock(build_mutex_);
      if (!built_.load(std::memory_order_relaxed)) {
        // Under the record's own lock: a caller that still holds the record from a use whose
        // build failed may be about to change it, and must see either the defaults or the record.
        std::unique_lock write(record_.mutex);
        std::optional<T> value = build_();
        record_.value = value ? std::move(*value) : T{};
        if (value) built_.store(true, std::memory_order_release);
      }
    }
    return record_;
  }

  void forget() {
    std::lock_guard lock(build_mutex_);
    built_.store(false, std::memory_order_release);
  }

 private:
  std::optional<T> (*build_)();
  std::mutex build_mutex_;
  std::atomic<bool> built_{false};
  SharedRecord<T> record_;
};

LazyRecord<Config>& main_record();
LazyRecord<Config2>& config2_record();
LazyRecord<ConfigLocal>& local_record();
// The trusted-device list is read from the secondary record once; this makes it read again.
void forget_trusted_devices();
// The temporary password is made once per process; this makes the next use make a new one.
void forget_temporary_password();

}  // namespace kvt_common::config::detail
