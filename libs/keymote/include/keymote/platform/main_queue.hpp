// The queue of jobs for the main thread. Jobs are queued from any thread and run, in order, on
// the main thread when it services the queue: whenever a waker is installed (the service's IPC
// runtime, which runs on the main thread, installs one that posts the servicing to itself), and
// whenever `run_main_queue` is called there.
#pragma once

#include <cstddef>
#include <functional>

namespace keymote::platform {

using MainJob = std::function<void()>;

// Queues `job` and returns at once.
void dispatch_main_async(MainJob job);

// Runs every queued job, also those queued meanwhile, on the calling thread (the main thread);
// returns how many ran.
std::size_t run_main_queue();

// `waker` is called after each job is queued, to get the main thread to call `run_main_queue`
// soon; it must not queue jobs or install wakers itself. An empty function removes it (once this
// returns, the old waker is no longer being called); jobs then wait for the next servicing. Jobs
// already queued when a waker is installed are announced to it at once.
void set_main_queue_waker(std::function<void()> waker);

}  // namespace keymote::platform
