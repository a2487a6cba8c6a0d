// The IPC server: the listener on the socket of a postfix with its stale-socket rule and pid
// file, the accept loop and one task per connection. Everything runs on one single-threaded
// runtime; the requests of one connection are handled strictly one after another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ipc/stream.hpp"
#include "kvt_common/result.hpp"

namespace libtovarind::ipc {

using Listener = boost::asio::local::stream_protocol::acceptor;

// What the server does with one request that arrived on a connection (the service passes
// `handle_request`); the connection reads its next request only after this has finished.
using RequestHandler = std::function<boost::asio::awaitable<void>(Data, IpcStream&)>;

// Builds a single-threaded runtime on the calling thread and serves `postfix` on it; returns only
// when the server cannot be started. A runtime that cannot be built aborts the process.
kvt_common::Result<void> run_server(std::string_view postfix, RequestHandler handler);

// While it lives, jobs queued for the main thread (keymote::platform::dispatch_main_async) run as
// tasks on `executor`, the IPC runtime, which runs on the main thread; jobs already queued are
// run there at once. Remove it before the runtime goes.
class MainQueueService {
 public:
  explicit MainQueueService(boost::asio::any_io_executor executor);
  ~MainQueueService();
  MainQueueService(const MainQueueService&) = delete;
  MainQueueService& operator=(const MainQueueService&) = delete;
};

// Binds the listener, then accepts connections for good; the result is the error that kept the
// listener from starting. Runs on the caller's executor, which it spawns connection tasks on.
boost::asio::awaitable<kvt_common::Error> start(std::string postfix, RequestHandler handler);

// The listening socket of `ipc_socket_path(postfix)`, after the stale-socket rule has removed a
// socket file that no live instance of this program serves; writes the pid file beside it.
boost::asio::awaitable<kvt_common::Result<Listener>> bind_listener(std::string postfix);

// Reads requests off one connection and hands each to `handler`, until the connection ends.
boost::asio::awaitable<void> serve_connection(IpcStream stream, std::string postfix,
                                              RequestHandler handler);

// The process id in a pid file's text: an optional "+" and decimal digits that fit 64 bits, and
// nothing else; 0 for anything else.
std::uint64_t parse_pid(std::string_view text) noexcept;

}  // namespace libtovarind::ipc
