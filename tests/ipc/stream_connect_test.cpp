#include "ipc/connect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipc_test_util.hpp"
#include "kvt_common/paths.hpp"
#include "platform/peer_check.hpp"
#include "support/test_env.hpp"

namespace asio = boost::asio;
using ipc_test::run_until_done;
using kvt_common::ErrorKind;
using kvt_common::Result;
using libtovarind::ipc::IpcStream;

namespace {

Result<IpcStream> connect_now(asio::io_context& ctx, std::uint64_t ms, std::string postfix) {
  return run_until_done(ctx, libtovarind::ipc::connect(ms, std::move(postfix)));
}

// A socket file that nobody listens on: bound, never listening.
int bind_only(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

}  // namespace

TEST(IpcConnectTest, ErrorsThatEndTheAttemptAtOnce) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);

  // No socket file: NotFound, not a time-out after the full second.
  auto missing = connect_now(ctx, 1000, "");
  ASSERT_TRUE(missing.has_error());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_code, ENOENT);

  const int fd = bind_only(kvt_common::config::ipc_socket_path("_refused"));
  auto refused = connect_now(ctx, 1000, "_refused");
  ::close(fd);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
}

// Paths of 104 bytes or more, or with a NUL byte, are refused before any socket is made.
TEST(IpcConnectTest, UnusableSocketPaths) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  const std::size_t base = kvt_common::config::ipc_socket_path("").size();
  ASSERT_LT(base, 100u);

  struct Case {
    std::string postfix;
    ErrorKind kind;
  };
  const Case cases[] = {
      {std::string(103 - base, 'x'), ErrorKind::NotFound},  // 103 bytes: a usable path
      {std::string(104 - base, 'x'), ErrorKind::InvalidInput},
      {std::string(200, 'x'), ErrorKind::InvalidInput},
      {std::string("a\0b", 3), ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postfix.size());
    auto r = connect_now(ctx, 1000, c.postfix);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

// A server run by one of our own programs (this test, from the build directory) is reached; the
// same server counts as refused once the directory of admitted programs is another one.
TEST(IpcConnectTest, PeerCheckOfTheServer) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  const std::string path = kvt_common::config::ipc_socket_path("_peer");
  asio::local::stream_protocol::acceptor acceptor(ctx,
                                                  asio::local::stream_protocol::endpoint(path));

  {
    auto admitted = connect_now(ctx, 1000, "_peer");
    ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
    asio::local::stream_protocol::socket server_side(ctx);
    acceptor.accept(server_side);
    const std::string hello = "\x14hello";
    asio::write(server_side, asio::buffer(hello));
    auto got = run_until_done(ctx, admitted->next_bytes());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "hello");
  }

  libtovarind::platform::set_trusted_program_directory("/nonexistent/elsewhere");
  auto refused = connect_now(ctx, 1000, "_peer");
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_NE(refused.error().message.find(std::to_string(::getpid())), std::string::npos)
      << refused.error().message;
  libtovarind::platform::set_trusted_program_directory("");
}

// A connection that is complete when the deadline is reached still counts, even with no time at
// all.
TEST(IpcConnectTest, CompleteConnectionBeatsAnExpiredDeadline) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  const std::string path = kvt_common::config::ipc_socket_path("_now");
  asio::local::stream_protocol::acceptor acceptor(ctx,
                                                  asio::local::stream_protocol::endpoint(path));
  auto stream = connect_now(ctx, 0, "_now");
  EXPECT_TRUE(stream.has_value()) << stream.error().message;
}

TEST(IpcConnectTest, ConnectedSocketIsNonBlockingAndCloseOnExec) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  const std::string path = kvt_common::config::ipc_socket_path("_flags");
  asio::local::stream_protocol::acceptor acceptor(ctx,
                                                  asio::local::stream_protocol::endpoint(path));
  auto stream = connect_now(ctx, 1000, "_flags");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  const int fd = stream->socket().native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}
