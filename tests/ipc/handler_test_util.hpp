// Helpers of the request-handler tests: the handler on one end of a connected socket pair, and
// the whole server on a thread of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/data/data_json.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "ipc/stream.hpp"
#include "ipc_test_util.hpp"

namespace handler_test {

// The JSON text of a message, as the handler writes it.
inline std::string json(const libtovarind::ipc::Data& d) { return libtovarind::ipc::data_to_json(d); }

// `handle_request` on the server end of a connected socket pair; the test reads the client end.
class HandlerHarness {
 public:
  HandlerHarness() : server_(make_pair()), client_(std::move(*pending_client_)) {
    std::signal(SIGPIPE, SIG_IGN);
  }

  // Handles `request` to the end and gives the reply's text, none when nothing was written.
  std::optional<std::string> reply(libtovarind::ipc::Data request) {
    ipc_test::run_until_done(ctx_, libtovarind::ipc::handle_request(std::move(request), server_));
    if (!client_.socket().is_open() || client_.socket().available() == 0) return std::nullopt;
    auto text = ipc_test::run_until_done(ctx_, client_.next_bytes_with_timeout(1000));
    if (!text) return "<read error: " + text.error().message + ">";
    return *text;
  }

  boost::asio::io_context& context() { return ctx_; }
  libtovarind::ipc::IpcStream& server() { return server_; }
  libtovarind::ipc::IpcStream& client() { return client_; }

 private:
  libtovarind::ipc::IpcStream make_pair() {
    libtovarind::ipc::UnixSocket a(ctx_), b(ctx_);
    boost::asio::local::connect_pair(a, b);
    pending_client_.emplace(std::move(b));
    return libtovarind::ipc::IpcStream(std::move(a));
  }

  boost::asio::io_context ctx_{1};
  std::optional<libtovarind::ipc::IpcStream> pending_client_;
  libtovarind::ipc::IpcStream server_;
  libtovarind::ipc::IpcStream client_;
};

// The IPC server of `postfix` on a runtime of its own thread, as the service runs it; clients
// connect from the test's thread with `connect`.
class ServerThread {
 public:
  explicit ServerThread(std::string postfix = "_service") : postfix_(std::move(postfix)) {
    std::signal(SIGPIPE, SIG_IGN);
    boost::asio::co_spawn(server_ctx_, libtovarind::ipc::start(postfix_, libtovarind::ipc::handle_request), boost::asio::detached);
    thread_ = std::thread([this] { server_ctx_.run(); });
  }
  ~ServerThread() {
    server_ctx_.stop();
    thread_.join();
  }

  // A client connection, once the listener is up.
  libtovarind::ipc::IpcStream connect() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto stream = ipc_test::run_until_done(client_ctx_, libtovarind::ipc::connect(1000, postfix_));
      if (stream) return std::move(*stream);
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "cannot connect: " << stream.error().message;
        throw std::runtime_error("cannot connect");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends the frames and reads the replies up to the one to a marker request sent after them;
  // the handler answers in order, so what comes before the marker's reply answers the frames.
  std::vector<std::string> exchange(libtovarind::ipc::IpcStream& stream,
                                    const std::vector<std::string>& frames) {
    using namespace libtovarind::ipc;
    const std::string marker = json(Data{data::Config{"marker-not-an-item", std::nullopt}});
    auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> replies;
      for (const auto& f : frames) {
        auto sent = co_await stream.send_bytes(f);
        if (!sent) co_return std::vector<std::string>{"<send error>"};
      }
      auto sent = co_await stream.send_bytes(marker);
      if (!sent) co_return std::vector<std::string>{"<send error>"};
      for (;;) {
        auto r = co_await stream.next_bytes_with_timeout(5000);
        if (!r) {
          replies.push_back("<read error: " + r.error().message + ">");
          co_return replies;
        }
        if (*r == marker) co_return replies;
        replies.push_back(*r);
      }
    };
    return ipc_test::run_until_done(client_ctx_, run());
  }

  boost::asio::io_context& client_context() { return client_ctx_; }

 private:
  std::string postfix_;
  boost::asio::io_context server_ctx_{1};
  boost::asio::io_context client_ctx_{1};
  std::thread thread_;
};

}  // namespace handler_test
