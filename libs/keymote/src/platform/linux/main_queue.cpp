// Linux has no system main queue: a plain queue that the main thread services.
#include "keymote/platform/main_queue.hpp"

#include <deque>
#include <mutex>

namespace keymote::platform {

namespace {

struct MainQueue {
  std::mutex mutex;
  std::deque<MainJob> jobs;
  std::function<void()> waker;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

}  // namespace

void dispatch_main_async(MainJob job) {
  auto& q = main_queue();
  std::function<void()> waker;
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
    waker = q.waker;
  }
  if (waker) waker();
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
  bool pending = false;
  {
    std::lock_guard lock(q.mutex);
    q.waker = waker;
    pending = !q.jobs.empty();
  }
  if (waker && pending) waker();
}

}  // namespace keymote::platform
