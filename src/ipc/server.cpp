#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "ipc/connect.hpp"
#include "ipc/socket_address.hpp"
#include "keymote/platform/main_queue.hpp"
#include "kvt_common/net/asio_error.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "platform/peer_check.hpp"
#include "platform/process_table.hpp"
#include "platform/unix_socket.hpp"

namespace libtovarind::ipc {

KVT_LOG_TARGET("libtovarind::ipc");

namespace asio = boost::asio;
using kvt_common::Error;
using kvt_common::Result;

namespace {

constexpr std::uint64_t test_connection_ms = 1000;
constexpr int listen_backlog = 1024;

std::string read_whole_file(const std::string& path, bool& opened) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return text;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > 64) break;  // no pid is that long
  }
  ::close(fd);
  return text;
}

// Whether another live instance of this program serves the socket at `path`: its pid file names
// a process that runs the same program as we do, and a test connection gets through.
asio::awaitable<bool> live_instance_serves(const std::string& pid_path,
                                           const std::string& postfix) {
  bool opened = false;
  const std::string text = read_whole_file(pid_path, opened);
  if (!opened) co_return false;
  const std::uint64_t pid = parse_pid(text);
  if (pid == 0) co_return false;
  const auto theirs = platform::find_process(pid);
  const auto ours = platform::find_process(platform::current_pid());
  if (!theirs || !ours || !platform::same_program(*theirs, *ours)) co_return false;
  auto test_connection = co_await connect(test_connection_ms, postfix);
  co_return test_connection.has_value();  // closed again when it goes out of scope
}

Result<Listener> listen_at(const asio::any_io_executor& executor, const std::string& path) {
  auto address = socket_address(path);
  if (!address) return address.error();
  auto fd = platform::new_unix_stream_socket();
  if (!fd) return fd.error();
  if (::bind(*fd, address->get(), address->length) != 0 || ::listen(*fd, listen_backlog) != 0) {
    const int code = errno;
    ::close(*fd);
    return Error::from_errno(code);
  }
  Listener listener(executor);
  boost::system::error_code ec;
  listener.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return kvt_common::error_from_asio(ec);
  }
  return listener;
}

// The directory holding the socket is writable by everyone, so neither the mode change nor the
// pid file may follow a symbolic link that someone put in place of our files.
void make_world_accessible(const std::string& path) {
  ::fchmodat(AT_FDCWD, path.c_str(), 0777, AT_SYMLINK_NOFOLLOW);
}

void write_pid_file(const std::string& pid_path) {
  const int fd =
      ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0777);
  const std::string pid = std::to_string(platform::current_pid());
  std::size_t done = 0;
  while (done < pid.size()) {
    const ssize_t n = ::write(fd, pid.data() + done, pid.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The next connection, accepted non-blocking and close-on-exec in one step.
asio::awaitable<Result<UnixSocket>> accept_one(Listener& listener) {
  for (;;) {
    const int fd =
        ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      UnixSocket socket(listener.get_executor());
      boost::system::error_code ec;
      socket.assign(asio::local::stream_protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return kvt_common::error_from_asio(ec);
      }
      co_return socket;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return Error::from_errno(errno);
    if (errno == EINTR) continue;
    auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return kvt_common::error_from_asio(ec);
  }
}

}  // namespace

std::uint64_t parse_pid(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<Result<Listener>> bind_listener(std::string postfix) {
  auto executor = co_await asio::this_coro::executor;
  const std::string path = kvt_common::config::ipc_socket_path(postfix);
  const std::string pid_path = path + ".pid";

  // A socket file left by an instance that has gone is removed; one that a live instance of
  // this program still serves is kept, so that binding below fails and that instance goes on.
  if (!(co_await live_instance_serves(pid_path, postfix))) ::unlink(path.c_str());

  Result<Listener> listener = listen_at(executor, path);
  if (!listener) {
    KVT_ERROR("Failed to start ipc{} server at path {}: {}", postfix, path,
              listener.error().message);
    co_return listener;
  }
  KVT_INFO("Started ipc{} server at path: {}", postfix, path);
  make_world_accessible(path);
  write_pid_file(pid_path);
  co_return listener;
}

asio::awaitable<Error> start(std::string postfix, RequestHandler handler) {
  Result<Listener> listener = co_await bind_listener(postfix);
  if (!listener) co_return listener.error();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Result<UnixSocket> accepted = co_await accept_one(*listener);
    if (!accepted) {
      KVT_ERROR("Couldn't get client: {}", kvt_common::debug_form(accepted.error()));
      // Errors such as running out of descriptors repeat until something changes: pause so the
      // loop neither spins nor floods the log, and the other connections keep running.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const platform::PeerVerdict verdict = platform::check_peer(accepted->native_handle());
    if (!verdict.admitted) {
      KVT_INFO("Refused ipc{} connection from pid {} ({}): not one of the product's programs",
               postfix, verdict.peer.pid,
               verdict.peer.executable.empty() ? "unknown executable" : verdict.peer.executable);
      continue;  // the socket closes here, before anything is read from it
    }
    asio::co_spawn(executor, serve_connection(IpcStream(std::move(*accepted)), postfix, handler),
                   asio::detached);
  }
}

asio::awaitable<void> serve_connection(IpcStream stream, std::string postfix,
                                       RequestHandler handler) {
  for (;;) {
    Result<std::optional<Data>> next = co_await stream.next();
    if (!next) {
      KVT_TRACE("ipc '{}' connection closed: {}", postfix, next.error().message);
      co_return;
    }
    if (next->has_value()) co_await handler(std::move(**next), stream);
  }
}

MainQueueService::MainQueueService(asio::any_io_executor executor) {
  keymote::platform::set_main_queue_waker([executor] {
    asio::post(executor, [] { keymote::platform::run_main_queue(); });
  });
}

MainQueueService::~MainQueueService() { keymote::platform::set_main_queue_waker({}); }

Result<void> run_server(std::string_view postfix, RequestHandler handler) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    kvt_common::fatal("Failed building the Runtime");
  }
  Result<void> result = Error::other("the server stopped");
  // The main thread runs this runtime, so the runtime is what services the main-thread queue.
  MainQueueService main_queue(runtime->get_executor());
  asio::co_spawn(*runtime, start(std::string(postfix), std::move(handler)),
                 [&result](std::exception_ptr failure, Error error) {
                   if (failure) std::rethrow_exception(failure);
                   result = std::move(error);
                 });
  runtime->run();
  return result;
}

}  // namespace libtovarind::ipc
