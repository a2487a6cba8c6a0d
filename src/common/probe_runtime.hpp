// The single-threaded runtimes of the probe threads: each one is built for one piece of work,
// run until that work has ended, and dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace libtovarind::common {

// Thrown when a runtime cannot be built: it ends the work of the probe thread, whose body
// catches it; the rest of the process goes on.
struct RuntimeBuildFailure {};

// A fresh runtime with its I/O and timers for one thread. On failure the message "Failed
// building the Runtime" goes to standard error and RuntimeBuildFailure is thrown.
std::unique_ptr<boost::asio::io_context> build_probe_runtime();

// Runs `task` on a runtime of its own until it has ended, then drops the runtime. An exception
// from the task is rethrown here.
template <class T>
T run_on_new_runtime(boost::asio::awaitable<T> task) {
  std::unique_ptr<boost::asio::io_context> runtime = build_probe_runtime();
  std::optional<T> result;
  std::exception_ptr failure;
  // Completion handlers of co_spawn need a default-constructible value; results are not.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  boost::asio::co_spawn(*runtime, wrapped(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          failure = e;
                          if (!e) result = std::move(value);
                        });
  runtime->run();
  runtime.reset();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_on_new_runtime(boost::asio::awaitable<void> task) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_on_new_runtime(wrapped(std::move(task)));
}

}  // namespace libtovarind::common
