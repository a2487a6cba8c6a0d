// A stand-in for the logged-in user's main process on the IPC socket of the empty postfix (of
// the application name in force), for tests of what the service asks it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/stream.hpp"
#include "kvt_common/config/config.hpp"

namespace ipc_test {

// The main process: accepts one connection, reads one frame, waits, then answers with `answer`
// (nothing when empty) and holds the connection until the client closes it.
struct FakeMainProcess {
  explicit FakeMainProcess(boost::asio::io_context& ctx) : acceptor(ctx) {
    const std::string path = kvt_common::config::ipc_socket_path("");
    ::unlink(path.c_str());
    acceptor.open();
    acceptor.bind(boost::asio::local::stream_protocol::endpoint(path));
    acceptor.listen();
  }

  boost::asio::awaitable<void> serve(std::string answer, std::chrono::milliseconds delay) {
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    accepted = true;
    libtovarind::ipc::IpcStream stream(std::move(socket));
    auto request = co_await stream.next_bytes();
    if (request) received.push_back(*request);
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, delay);
    co_await wait.async_wait(boost::asio::use_awaitable);
    if (!answer.empty()) (void)co_await stream.send_bytes(answer);
    for (;;) {
      auto more = co_await stream.next_bytes();
      if (!more) break;
      received.push_back(*more);
    }
  }

  boost::asio::local::stream_protocol::acceptor acceptor;
  bool accepted = false;
  std::vector<std::string> received;
};

}  // namespace ipc_test
