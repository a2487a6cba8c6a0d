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
#include "kvt_common/log/log.hpp"
#include "support/capture_log.hpp"
#include "support/run_task.hpp"
#include "kvt_common/paths.hpp"

namespace ipc_test {

using kvt_test::run_until_done;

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
