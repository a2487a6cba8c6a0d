/*
 * Exercises a job queue that other threads may add to and whose jobs run only inside
 * run_main_queue, which returns how many it ran. The queue outlives a test, so both tests drain it
 * before they end.
 */
#include "keymote/platform/main_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

namespace kp = keymote::platform;

TEST(MainQueueTest, JobsRunInOrderWhenServicedAlsoThoseTheyQueue) {
  std::string ran;
  kp::dispatch_main_async([&] { ran += "a"; });
  kp::dispatch_main_async([&] {
    ran += "b";
    kp::dispatch_main_async([&] { ran += "d"; });
  });
  std::thread other([&] { kp::dispatch_main_async([&] { ran += "c"; }); });
  // Joining first fixes the order: "c" is queued behind "b", and "d", queued while "b" runs,
  // behind "c".
  other.join();
  EXPECT_EQ(ran, "");  // nothing runs until the main thread services the queue
  EXPECT_EQ(kp::run_main_queue(), 4u);
  EXPECT_EQ(ran, "abcd");
  EXPECT_EQ(kp::run_main_queue(), 0u);
}

TEST(MainQueueTest, TheWakerHearsOfEveryJobAndOfThoseWaitingWhenInstalled) {
  int wakes = 0;
  kp::dispatch_main_async([] {});
  kp::set_main_queue_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);  // one was waiting
  kp::dispatch_main_async([] {});
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(kp::run_main_queue(), 2u);
  kp::set_main_queue_waker({});
  kp::dispatch_main_async([] {});
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(kp::run_main_queue(), 1u);
}

}  // namespace
