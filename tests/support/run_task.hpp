// Driving coroutines on a test runtime from the test thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kvt_test {

// Runs `task` on `ctx` until it has finished, also while other tasks (a server) keep the
// runtime busy. Fails the test and gives up after `limit`.
template <class T>
T run_until_done(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr failure;
  // Completion handlers of co_spawn need a default-constructible value; results are not.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  boost::asio::co_spawn(ctx, wrapped(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          failure = e;
                          if (!e) result = std::move(value);
                        });
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < give_up) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task did not finish in time");
  }
  return std::move(*result);
}

inline void run_until_done(boost::asio::io_context& ctx, boost::asio::awaitable<void> task,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  run_until_done(ctx, wrapped(std::move(task)), limit);
}

}  // namespace kvt_test
