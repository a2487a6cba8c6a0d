// A histogram of durations that one thread records into and any thread (or, placed in shared
// memory, any process) reads: eight buckets per power of two of nanoseconds, so a percentile is
// known to within about 9 %. Lock-free and allocation-free, for measuring hot paths.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kvt_common {

class LatencyHistogram {
 public:
  static constexpr std::size_t sub_buckets = 8;
  static constexpr std::size_t bucket_count = 64 * sub_buckets;

  void record(std::chrono::nanoseconds elapsed) noexcept {
    const auto ns = static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0);
    buckets_[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t count() const noexcept {
    std::uint64_t total = 0;
    for (const auto& b : buckets_) total += b.load(std::memory_order_relaxed);
    return total;
  }

  // The upper bound of the bucket holding the `fraction` quantile (0 < fraction <= 1); zero
  // when nothing was recorded.
  std::chrono::nanoseconds quantile(double fraction) const noexcept {
    const std::uint64_t total = count();
    if (total == 0) return std::chrono::nanoseconds(0);
    auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
    if (wanted == 0) wanted = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucket_count; ++i) {
      seen += buckets_[i].load(std::memory_order_relaxed);
      if (seen >= wanted) return std::chrono::nanoseconds(upper_bound_of(i));
    }
    return std::chrono::nanoseconds(upper_bound_of(bucket_count - 1));
  }

  void reset() noexcept {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  }

 private:
  // Values below 8 ns get a bucket each; above, the power of two and the three bits below it.
  static std::size_t bucket_of(std::uint64_t ns) noexcept {
    if (ns < sub_buckets) return static_cast<std::size_t>(ns);
    const unsigned octave = static_cast<unsigned>(std::bit_width(ns)) - 1;  // >= 3
    const std::uint64_t fraction = (ns >> (octave - 3)) & (sub_buckets - 1);
    return (octave - 2) * sub_buckets + static_cast<std::size_t>(fraction);
  }
  static std::uint64_t upper_bound_of(std::size_t bucket) noexcept {
    if (bucket < sub_buckets) return bucket;
    const std::size_t octave = bucket / sub_buckets + 2;
    const std::uint64_t fraction = bucket % sub_buckets;
    if (octave >= 63) return ~std::uint64_t{0};
    return ((sub_buckets + fraction + 1) << (octave - 3)) - 1;
  }

  std::atomic<std::uint64_t> buckets_[bucket_count] = {};
};

}  // namespace kvt_common
