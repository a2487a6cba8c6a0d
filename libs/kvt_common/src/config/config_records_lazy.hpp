// A process-wide record built from its file on first use, and built again on the use after
// `forget` (tests only). Building runs once even when several threads arrive together, and a
// store made while building runs before any other thread sees the record.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kvt_common/config/config.hpp"

namespace kvt_common::config::detail {

template <class T>
class LazyRecord {
 public:
  explicit LazyRecord(T (*build)()) : build_(build) {}

  SharedRecord<T>& get() {
    if (!built_.load(std::memory_order_acquire)) {
      std::lock_guard lock(build_mutex_);
      if (!built_.load(std::memory_order_relaxed)) {
        T value = build_();
        {
          std::unique_lock write(record_.mutex);
          record_.value = std::move(value);
        }
        built_.store(true, std::memory_order_release);
      }
    }
    return record_;
  }

  void forget() {
    std::lock_guard lock(build_mutex_);
    built_.store(false, std::memory_order_release);
  }

 private:
  T (*build_)();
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
