// Helpers of the IPC tests: running coroutines and a server on a test runtime, and framing bytes
// by hand.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/log.hpp"
#include "support/capture_log.hpp"
#include "kvt_common/paths.hpp"

namespace ipc_test {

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

// One frame holding `payload`, as the wire carries it.
inline std::string frame(std::string_view payload) {
  kvt_common::bytes_codec::ByteBuffer buf;
  EXPECT_TRUE(kvt_common::bytes_codec::FrameCodec().encode(
      kvt_common::bytes_codec::as_bytes(payload), buf));
  return std::string(kvt_common::bytes_codec::as_text(buf.view()));
}

// `ipc::start(postfix)` on a runtime of its own, driven from the test thread: construct it (in
// a TempHome), then call run_for or run_until_done(server.ctx, ...) while clients talk to it.
struct RunningServer {
  boost::asio::io_context ctx{1};
  std::string postfix;
  std::string path;

  explicit RunningServer(std::string p) : postfix(std::move(p)) {
    path = kvt_common::config::ipc_socket_path(postfix);
    boost::asio::co_spawn(ctx, libtovarind::ipc::start(postfix, libtovarind::ipc::handle_request), boost::asio::detached);
    run_for(std::chrono::milliseconds(50));
  }
  ~RunningServer() { ctx.stop(); }

  void run_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_until(until);
    }
  }
  // Runs the server until `logs` holds `n` Trace records, or gives up after a few seconds.
  void run_until_traces(const kvt_test::CapturingLogger& logs, std::size_t n) {
    for (int i = 0; i < 100 && logs.messages_at(kvt_common::log::Level::Trace).size() < n; ++i)
      run_for(std::chrono::milliseconds(20));
  }
};

}  // namespace ipc_test
