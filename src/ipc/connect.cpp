/*
 * Opens a client connection to a local IPC socket and hands it out as a stream, once the program
 * at the other end has been admitted. A postfix is turned into a socket path, and the rest works
 * on that path. The descriptor is connected by hand while an asio socket owns it, so the wait for
 * completion can race a timer inside the coroutine. Results come back as values: the first step
 * that fails ends the attempt with its error.
 */
#include "ipc/connect.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include <fmt/format.h>

#include "ipc/socket_address.hpp"
#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/paths.hpp"
#include "platform/peer_check.hpp"
#include "platform/unix_socket.hpp"

namespace libtovarind::ipc {

namespace asio = boost::asio;
using kvt_common::Error;
using kvt_common::Result;

namespace {

// Asks without waiting. Error and hang-up count too, since the caller then reads the real outcome
// from SO_ERROR.
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

asio::awaitable<Result<IpcStream>> connect(std::uint64_t ms_timeout, std::string postfix) {
  return connect_path(ms_timeout, kvt_common::config::ipc_socket_path(postfix));
}

asio::awaitable<Result<IpcStream>> connect_path(std::uint64_t ms_timeout, std::string path) {
  const auto deadline = deadline_after(ms_timeout);
  auto executor = co_await asio::this_coro::executor;

  auto address = socket_address(path);
  if (!address) co_return address.error();
  auto fd = platform::new_unix_stream_socket();
  if (!fd) co_return fd.error();
  UnixSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), *fd, ec);
  // After a successful assign the socket owns the descriptor and closes it on the later returns;
  // only here must it be closed by hand.
  if (ec) {
    ::close(*fd);
    co_return kvt_common::error_from_asio(ec);
  }

  // Made at once or in progress: wait until the socket is writable, then read its pending
  // error. Anything else (no socket file, nobody listening) ends the attempt at once.
  if (::connect(*fd, address->get(), address->length) != 0 && errno != EINPROGRESS)
    co_return Error::from_errno(errno);

  asio::steady_timer timer(executor, deadline);
  auto [order, wait_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          socket.async_wait(asio::socket_base::wait_write, asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  // When the timer wins, the group cancels the wait, which then ends with operation_aborted.
  if (wait_ec) {
    // A connection that is complete when the deadline is reached still counts.
    if (wait_ec != asio::error::operation_aborted) co_return kvt_common::error_from_asio(wait_ec);
    if (!writable_now(*fd)) co_return Error::timed_out();
  }
  // Writable can also mean failed, so the result of the connect is fetched from the socket.
  int pending = 0;
  socklen_t len = sizeof pending;
  if (::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
    co_return Error::from_errno(errno);
  if (pending != 0) co_return Error::from_errno(pending);

  // Only the product's own programs get to see what we send.
  const platform::PeerVerdict verdict = platform::check_peer(*fd);
  if (!verdict.admitted) {
    // Carries ECONNREFUSED, so callers can handle it like a socket on which nobody listens.
    co_return Error{kvt_common::ErrorKind::ConnectionRefused,
                    fmt::format("Connection refused: the server (pid {}, {}) is not one of the "
                                "product's programs",
                                verdict.peer.pid,
                                verdict.peer.executable.empty() ? "unknown executable"
                                                                : verdict.peer.executable),
                    ECONNREFUSED};
  }
  co_return IpcStream(std::move(socket));
}

}  // namespace libtovarind::ipc
