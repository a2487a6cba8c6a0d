// Linux has no system main queue: a plain queue that the main thread services.
#include "keymote/platform/main_queue.hpp"

#include <deque>
#include <mutex>

namespace keymote::platform {

namespace {

struct MainQueue {
  std::mutex mutex;
  std::deque<MainJob> jobs;
  // Held while the waker is called, so that once it is replaced no call of the old one is still
  // under way (the old one may post to a runtime that is about to go).
  std::mutex waker_mutex;
  std::function<void()> waker;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

}  // namespace

void dispatch_main_async(MainJob job) {
  auto& q = main_queue();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
  }
  std::lock_guard wake(q.waker_mutex);
  if (q.waker) q.waker();
}

std::size_t run_main_queue() {
  auto& q = main_queue();
  std::size_t ran = 0;
  for (;;) {
    MainJob job;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) return ran;
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // A job runs without the lock, so it may queue further jobs.
    if (job) job();
    ++ran;
  }
}

void set_main_queue_waker(std::function<void()> waker) {
  auto& q = main_queue();
  std::lock_guard wake(q.waker_mutex);
  q.waker = std::move(waker);
  bool pending = false;
  {
    std::lock_guard lock(q.mutex);
    pending = !q.jobs.empty();
  }
  if (q.waker && pending) q.waker();
}

}  // namespace keymote::platform
