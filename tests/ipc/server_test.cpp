/*
 * Exercises the IPC server on real Unix-domain sockets: taking over or leaving a socket path,
 * admitting or refusing peers, and answering framed requests. The bind tests run bind_listener to
 * its end through bind_now, while most serving tests use a RunningServer, whose io_context
 * advances only while the test thread drives it. A blocking wait on a client socket in that thread
 * would therefore stall the server too, so the tests alternate short runs with non-blocking looks
 * at the result. Results are read from the file system, the captured log and raw client sockets.
 * Child processes come in where another program or a main thread of its own is needed.
 */
#include "ipc/server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ipc/connect.hpp"
#include "ipc_test_util.hpp"
#include "keymote/platform/main_queue.hpp"
#include "kvt_common/paths.hpp"
#include "platform/peer_check.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

// Handed to posix_spawn below, so that the copied program sees the variable set just before.
extern char** environ;

namespace asio = boost::asio;
namespace ipc = libtovarind::ipc;
using ipc_test::run_until_done;
using kvt_common::ErrorKind;
using kvt_common::log::Level;

namespace {

// Decimal digits without a line end, the same form that the server writes to its pid file.
std::string own_pid() { return std::to_string(::getpid()); }

// lstat reports a link itself and not its target. The mask drops the file type and keeps the
// permission bits together with setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A missing path counts as no socket, without failing the test.
bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Tells a kept socket file from one that was removed and bound again at the same path. If lstat
// fails, the zeroed struct gives 0.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// A raw Unix-domain socket bound at `path`; listening with `backlog` unless it is negative.
int raw_socket_at(const std::string& path, int backlog) {
  // Close-on-exec keeps the descriptor out of programs that the tests start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the last zero in place, so the path stays
  // terminated; a longer path would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

// Connects without the peer check and framing of the real client. The kernel completes the
// connection as soon as it is queued at the listener, so this works from the test thread before
// the server has accepted. Returns -1 on failure; with `nonblocking`, a full queue is such a
// failure instead of a wait.
int raw_connect(const std::string& path, bool nonblocking = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process running another program.
struct OtherProgram {
  pid_t pid = -1;
  OtherProgram() {
    // The child only calls exec, and _exit if that fails, so it never runs the test program's exit
    // handlers or destructors.
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child runs the new program, not a copy of us.
    for (int i = 0; i < 200; ++i) {
      // The error code form is used because reading the link may fail, which just means another
      // try. After 200 tries of 10 ms the wait ends without an error.
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe.filename() == "sleep") break;
      ::usleep(10000);
    }
  }
  // waitpid after the kill reaps the child; otherwise it would stay behind as a zombie with its
  // pid still taken.
  ~OtherProgram() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

kvt_common::Result<ipc::Listener> bind_now(asio::io_context& ctx, const std::string& postfix) {
  return run_until_done(ctx, ipc::bind_listener(postfix));
}

// Compares whole lines, so a record with extra text before or after does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(PidFileTest, ParsesOnlyPlainDecimalNumbers) {
  struct Case {
    std::string text;
    std::uint64_t pid;
  };
  // Zero stands for "no usable pid", so a file with "0" and one with garbage give the same result.
  // One leading plus and leading zeros are accepted, but no white space, not even a final line
  // end. 18446744073709551615 is the largest 64-bit value; one more gives 0 and does not wrap
  // around or saturate.
  const Case cases[] = {
      {"1234", 1234},
      {"+1234", 1234},
      {"0012", 12},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"-1", 0},
      {"1234\n", 0},
      {" 1234", 0},
      {"12a", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ipc::parse_pid(c.text), c.pid) << testing::PrintToString(c.text);
}

TEST(DebugFormTest, ShowsTheKindAndTheBareMessage) {
  using kvt_common::Error;
  using kvt_common::ErrorKind;
  struct Case {
    Error error;
    std::string form;
  };
  // An error made from errno prints its code, and its message appears without that code. An error
  // with code 0 takes the Custom form, where quotes and backslashes in the message are escaped.
  const Case cases[] = {
      {Error::from_errno(EPIPE), R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
      {{ErrorKind::Other, R"(say "hi" \ bye)", 0},
       R"(Custom { kind: Other, error: "say \"hi\" \\ bye" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(kvt_common::debug_form(c.error), c.form) << c.error.message;
}

// Without a pid file a leftover socket file is replaced; the new socket and the pid file (our
// pid, no line end) are open to everyone.
TEST(BindListenerTest, NoPidFile) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  asio::io_context ctx(1);
  const std::string path = kvt_common::config::ipc_socket_path("_test");
  // A plain file is enough for this: bind fails on any existing path, so the server has to remove
  // it first.
  kvt_test::write_file(path, "left over");

  auto listener = bind_now(ctx, "_test");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_TRUE(is_socket(path));
  // bind creates the socket file under the process umask; with a usual 022 it would be 0755, so
  // the full mode needs an explicit change.
  EXPECT_EQ(mode_of(path), 0777u);
  EXPECT_EQ(kvt_test::read_file(path + ".pid"), own_pid());
  EXPECT_EQ(mode_of(path + ".pid"), 0777u);
  // The postfix follows "ipc" directly, so "_test" reads as "ipc_test".
  EXPECT_TRUE(contains(logs.messages_at(Level::Info), "Started ipc_test server at path: " + path));
  auto records = logs.entries();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "libtovarind::ipc");
  EXPECT_EQ(records.back().file, "src/ipc/server.cpp");
}

// When does the socket file of a previous server stay? Only when the pid file names a live
// process of this program and that server still takes connections.
TEST(BindListenerTest, StaleSocketRule) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  asio::io_context ctx(1);
  // Started before the table, which needs its pid, and alive until the test ends, so that the pid
  // names a running process in its case.
  OtherProgram other;

  // Three states of the old socket as a connecting client sees them: the connection is queued, it
  // is refused because nobody listens, or there is no room left in the queue.
  enum class Previous { Listening, BoundOnly, FullBacklog };
  struct Case {
    std::string name;
    std::string pid_text;
    Previous previous;
    bool kept;
  };
  // Only the first two rows keep the old socket. The pid 4000000000 is above the Linux limit, so
  // no process has it; cut down to a signed 32-bit pid it would become -294967296, which kill
  // treats as a process group.
  const Case cases[] = {
      {"plus_own_pid", "+" + own_pid(), Previous::Listening, true},
      {"own_pid", own_pid(), Previous::Listening, true},
      {"line_end", own_pid() + "\n", Previous::Listening, false},
      {"zero", "0", Previous::Listening, false},
      {"empty", "", Previous::Listening, false},
      {"garbage", "abc", Previous::Listening, false},
      {"no_process", "4000000000", Previous::Listening, false},
      {"other_program", std::to_string(other.pid), Previous::Listening, false},
      {"not_listening", own_pid(), Previous::BoundOnly, false},
      {"no_room_to_connect", own_pid(), Previous::FullBacklog, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of the path, so each case has its own socket and pid file. Names
    // must therefore differ and be short enough for a socket path.
    const std::string postfix = "_" + c.name;
    const std::string path = kvt_common::config::ipc_socket_path(postfix);
    // -1 skips listen altogether, 0 leaves the smallest queue, and 16 has ample room for the
    // server's test connection.
    const int previous = raw_socket_at(path, c.previous == Previous::BoundOnly     ? -1
                                             : c.previous == Previous::FullBacklog ? 0
                                                                                   : 16);
    std::vector<int> queued;
    if (c.previous == Previous::FullBacklog) {
      // With a backlog of 0 Linux still queues one connection and turns the next away, so the loop
      // normally ends after one. The descriptors are kept open to keep the queue full during the
      // bind; a blocking connect would hang here.
      for (int fd; queued.size() < 8 && (fd = raw_connect(path, true)) >= 0;) queued.push_back(fd);
      // Eight successful connections would mean that the queue never filled, and the case would
      // then test a socket that still takes connections.
      ASSERT_LT(queued.size(), 8u);
    }
    kvt_test::write_file(path + ".pid", c.pid_text);
    // `previous` stays open until the end of the round and holds the old inode, so a new socket
    // file cannot be given the same number by chance.
    const ino_t before = inode_of(path);

    auto listener = bind_now(ctx, postfix);
    // Nobody accepts on the old socket. A connection that the kernel queues is enough for it to
    // count as alive.
    EXPECT_EQ(listener.has_error(), c.kept);
    EXPECT_EQ(inode_of(path) == before, c.kept);
    if (c.kept) {
      EXPECT_EQ(listener.error().kind, ErrorKind::AddrInUse);
      EXPECT_TRUE(contains(logs.messages_at(Level::Error), "Failed to start ipc" + postfix +
                                                             " server at path " + path + ": " +
                                                             listener.error().message));
      EXPECT_EQ(kvt_test::read_file(path + ".pid"), c.pid_text);  // not ours to rewrite
    } else {
      EXPECT_TRUE(is_socket(path));
      // The text from the table has been replaced, so the next server finds a pid that belongs to
      // the new socket.
      EXPECT_EQ(kvt_test::read_file(path + ".pid"), own_pid());
    }
    for (int fd : queued) ::close(fd);
    ::close(previous);
  }
}

TEST(BindListenerTest, UnusableSocketPathFailsWithTheErrorRecord) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  asio::io_context ctx(1);
  // With 120 characters the postfix alone is longer than the 108 bytes that a Linux socket address
  // has for a path.
  const std::string postfix(120, 'p');
  const std::string path = kvt_common::config::ipc_socket_path(postfix);
  auto listener = bind_now(ctx, postfix);
  ASSERT_TRUE(listener.has_error());
  EXPECT_EQ(listener.error().kind, ErrorKind::InvalidInput);
  // Comparing the whole list shows that the failure is logged once, with the full path and not a
  // shortened one.
  EXPECT_EQ(logs.messages_at(Level::Error),
            std::vector<std::string>{"Failed to start ipc" + postfix + " server at path " + path +
                                     ": " + listener.error().message});
  // The bind fails before the pid file is written, so no file is left that names a server which
  // never ran.
  EXPECT_FALSE(std::filesystem::exists(path + ".pid"));

  // run_server hands the bind error to its caller. If it went on to serve, this call would not
  // return and the test would hang.
  auto served = ipc::run_server(postfix, ipc::handle_request);
  ASSERT_TRUE(served.has_error());
  EXPECT_EQ(served.error().kind, ErrorKind::InvalidInput);
}

// The IPC directory is writable by everyone: a link planted in place of the pid file must not
// make the server write through it.
TEST(BindListenerTest, PidFileLinkIsNotFollowed) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  const std::string path = kvt_common::config::ipc_socket_path("_link");
  const std::string victim = home.path() + "/victim";
  kvt_test::write_file(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".pid").c_str()), 0);

  // The link does not stop the server from starting; it only must not lead a write to the victim.
  auto listener = bind_now(ctx, "_link");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_EQ(kvt_test::read_file(victim), "precious");
  // The mode matters as much as the content: a chmod through the link would open the file to
  // everyone.
  EXPECT_EQ(mode_of(victim), 0600u);
}

// A client that closes ends only its own connection; the server goes on accepting, and an idle
// connection does not hold up the others.
TEST(IpcServerTest, ConnectionsComeAndGo) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  ipc_test::RunningServer server("_service");
  ASSERT_TRUE(is_socket(server.path));

  // Connected first and silent through all rounds, so a server that handled one connection at a
  // time would get stuck on it.
  const int idle = raw_connect(server.path);
  ASSERT_GE(idle, 0);
  for (int round = 1; round <= 3; ++round) {
    const int client = raw_connect(server.path);
    ASSERT_GE(client, 0);
    // One write carries three frames, the first not UTF-8 and the second not JSON. The server has
    // to cut the stream into frames itself and go on after each failure.
    const std::string bytes = ipc_test::frame("\xff\xfe") + ipc_test::frame("not json") +
                              ipc_test::frame("{\"t\":\"Test\"}");
    ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    server.run_for(std::chrono::milliseconds(20));
    // Every closed connection leaves one Trace record, so before this client closes only those of
    // the earlier rounds may exist.
    EXPECT_EQ(logs.messages_at(Level::Trace).size(), static_cast<std::size_t>(round - 1))
        << "undecodable frames must not end the connection";
    ::close(client);
    server.run_until_traces(logs, round);
    ASSERT_EQ(logs.messages_at(Level::Trace).size(), static_cast<std::size_t>(round));
    EXPECT_EQ(logs.messages_at(Level::Trace).back(),
              "ipc '_service' connection closed: reset by the peer");
  }
  ::close(idle);
  server.run_until_traces(logs, 4);
  // Three records from the rounds and one from the idle connection, which was still open until
  // now.
  EXPECT_EQ(logs.messages_at(Level::Trace).size(), 4u);
}

TEST(IpcServerTest, ClientClosingInsideAFrame) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  ipc_test::RunningServer server("_service");
  const int client = raw_connect(server.path);
  ASSERT_GE(client, 0);
  // The header byte 0x14 announces a payload of five bytes, as in front of "hello" in the stream
  // test, but only two follow. The literal is split because a hex escape takes every hex digit
  // after it, and "\x14ab" would be read as a single escape.
  ASSERT_EQ(::write(client,
                    "\x14"
                    "ab",
                    3),
            3);
  ::close(client);
  server.run_until_traces(logs, 1);
  EXPECT_EQ(
      logs.messages_at(Level::Trace),
      std::vector<std::string>{"ipc '_service' connection closed: bytes remaining on stream"});
}

// A peer that is not one of the product's programs is closed before anything is read, with
// one Info record naming it.
TEST(IpcServerTest, ForeignPeerIsClosedAtOnce) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  ipc_test::RunningServer server("_service");
  // Changed after the server has started, so this also shows that the directory is looked up for
  // each connection and not once at the start.
  libtovarind::platform::set_trusted_program_directory("/nonexistent/elsewhere");

  const int client = raw_connect(server.path);
  ASSERT_GE(client, 0);
  const std::string bytes = ipc_test::frame("{\"t\":\"Test\"}");
  (void)::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);

  // Closed by the server: the end of the stream, or a reset since our frame was never read.
  char c;
  ssize_t got = -1;
  // Set so that the loop runs a first time; later it holds the errno of the last recv.
  int recv_errno = EAGAIN;
  for (int i = 0; i < 200 && got < 0 && recv_errno == EAGAIN; ++i) {
    server.run_for(std::chrono::milliseconds(10));
    // The server runs on this same thread, so a blocking recv would wait for a close that could
    // never happen.
    got = ::recv(client, &c, 1, MSG_DONTWAIT);
    // Saved at once, because the next run of the server may overwrite errno.
    recv_errno = got < 0 ? errno : 0;
  }
  EXPECT_TRUE(got == 0 || (got < 0 && recv_errno == ECONNRESET))
      << got << " " << std::strerror(recv_errno);
  ::close(client);
  server.run_for(std::chrono::milliseconds(20));
  std::vector<std::string> refused;
  for (const auto& m : logs.messages_at(Level::Info))
    if (m.rfind("Refused ipc_service connection from pid " + own_pid() + " (", 0) == 0)
      refused.push_back(m);
  // The match stops at the opening bracket, as what follows depends on where the test program
  // lies. One connection must give one record.
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_TRUE(logs.messages_at(Level::Trace).empty()) << "no connection task was started";
  libtovarind::platform::set_trusted_program_directory("");
}

// A second server for the same postfix finds the first one alive and gives up; the first keeps
// serving.
TEST(IpcServerTest, SecondServerForTheSameSocketGivesUp) {
  kvt_test::TempHome home;
  kvt_test::capture_logs();
  ipc_test::RunningServer first("_service");
  const ino_t socket_inode = inode_of(first.path);

  // A context of its own keeps the two servers apart, although the test thread drives both in
  // turn.
  asio::io_context other_runtime(1);
  // Empty until the coroutine has finished, which makes it the end condition of the loop below as
  // well.
  std::optional<kvt_common::Result<ipc::Listener>> second;
  // The coroutine reaches `second` through the lambda object, so the lambda needs a name and has
  // to live until the coroutine is done. Passing a temporary to co_spawn would leave it with a
  // dangling reference.
  auto attempt = [&]() -> asio::awaitable<void> {
    second.emplace(co_await ipc::bind_listener("_service"));
  };
  asio::co_spawn(other_runtime, attempt(), asio::detached);
  // The test connection of the second reaches the first, which runs on its own runtime here.
  for (int i = 0; i < 200 && !second; ++i) {
    // Slices of 5 ms let both sides advance. Running only one of them to its end could block on an
    // answer from the other.
    other_runtime.run_for(std::chrono::milliseconds(5));
    first.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_error());
  EXPECT_EQ(second->error().kind, ErrorKind::AddrInUse);
  // The same inode means that the second server did not remove the file and bind a new one at the
  // path.
  EXPECT_EQ(inode_of(first.path), socket_inode);

  // The file could survive while the server behind it had stopped, so a real client has to get
  // through too.
  auto client = run_until_done(first.ctx, ipc::connect(1000, "_service"));
  EXPECT_TRUE(client.has_value()) << client.error().message;
}

namespace {

// What the copied program of ProgramFromAnotherDirectoryIsRefused does instead of running the
// tests (chosen by the environment, before main): from its directory the server is not one of
// ours, and to the server this program is not one of its own. The exit status says which check
// failed.
int refused_both_ways(const char* path) {
  asio::io_context ctx(1);
  // First direction: the client's own check must turn the server away. 10 means that it connected,
  // 11 that it failed for another reason, such as a missing socket.
  auto connected = run_until_done(ctx, ipc::connect_path(1000, path));
  if (!connected.has_error()) return 10;
  if (connected.error().kind != ErrorKind::ConnectionRefused) return 11;

  // Second direction: the raw connection skips the client's check, so that only the server's check
  // is left to end it.
  const int fd = raw_connect(path);
  if (fd < 0) return 12;
  // Without a limit, a server that kept the connection open would block this process for good.
  // After 10 seconds the read fails with another errno and the result is 13.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string bytes = ipc_test::frame("{\"t\":\"Test\"}");
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char c;
  const ssize_t got = ::read(fd, &c, 1);
  // The server may close with our frame still unread, which the client sees as a reset instead of
  // the end of the stream.
  const bool closed = got == 0 || (got < 0 && errno == ECONNRESET);
  ::close(fd);
  return closed ? 0 : 13;
}

// The initializer of a namespace-scope variable runs before main, so the copied program leaves
// here and never starts the tests. In a normal run the variable is not set and this is just false.
const bool foreign_peer_mode = [] {
  if (const char* path = std::getenv("KVT_TEST_FOREIGN_PEER_SOCKET"))
    ::_exit(refused_both_ways(path));
  return false;
}();

}  // namespace

TEST(IpcServerTest, ProgramFromAnotherDirectoryIsRefused) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  ipc_test::RunningServer server("_service");

  const std::string dir = home.path() + "/elsewhere";
  std::filesystem::create_directories(dir);
  std::string copy = dir + "/ipc_server_test";
  // The copy has the same content as the running test, so its directory is the only thing that can
  // make it foreign.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
  ::setenv("KVT_TEST_FOREIGN_PEER_SOCKET", server.path.c_str(), 1);
  // posix_spawn wants writable strings, which is why `copy` is not const; the list ends with a
  // null pointer.
  char* argv[] = {copy.data(), nullptr};
  pid_t child = -1;
  // The child gets its environment at this call, so the variable must be set before it. It is
  // removed right after, so that programs started later do not go into this mode.
  ASSERT_EQ(::posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ), 0);
  ::unsetenv("KVT_TEST_FOREIGN_PEER_SOCKET");

  int status = -1;
  // The child needs the server to answer, so the wait must not block. 1000 rounds of 20 ms allow
  // about 20 seconds, more than the child's own 10 second read limit.
  for (int i = 0; i < 1000; ++i) {
    server.run_for(std::chrono::milliseconds(20));
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  // If the child never finished, `status` is still -1, which does not count as a normal exit, so
  // the test fails here.
  ASSERT_TRUE(WIFEXITED(status)) << "the copied program did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the copied program's check " << WEXITSTATUS(status) << " failed";

  std::vector<std::string> refused;
  for (const auto& m : logs.messages_at(Level::Info))
    if (m.rfind(
            "Refused ipc_service connection from pid " + std::to_string(child) + " (" + copy + ")",
            0) == 0)
      refused.push_back(m);
  // The child connects twice, once through connect_path and once raw, and the server refuses each
  // connection by itself.
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_TRUE(logs.messages_at(Level::Trace).empty()) << "no connection task was started";
}

// Requests written by two clients at the same moment are both answered, each on its own
// connection; a frame that does not decode costs nothing but itself.
TEST(IpcServerTest, RequestsOfTwoClientsAreAnswered) {
  kvt_test::TempHome home;
  ipc_test::RunningServer server("_service");
  // The clients use the server's own context, so each run_until_done also moves the server
  // forward.
  auto a = run_until_done(server.ctx, ipc::connect(1000, "_service"));
  auto b = run_until_done(server.ctx, ipc::connect(1000, "_service"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;

  // Sent ahead of the valid request on the same connection, so an answer to `a` shows that the bad
  // frame was skipped.
  ASSERT_TRUE(run_until_done(server.ctx, a->send_bytes(std::string_view("\xff{"))).has_value());
  ASSERT_TRUE(run_until_done(server.ctx, a->send_bytes(std::string_view(
                                             "{\"t\":\"SystemInfo\",\"c\":null}")))
                  .has_value());
  ASSERT_TRUE(
      run_until_done(server.ctx, b->send(ipc::Data{ipc::data::OnlineStatus{}})).has_value());

  // Read in the opposite order of sending: `b` gets its answer while the one for `a` may still be
  // waiting unread on its own connection.
  auto to_b = run_until_done(server.ctx, b->next_with_timeout(5000));
  ASSERT_TRUE(to_b.has_value()) << to_b.error().message;
  ASSERT_TRUE(to_b->has_value());
  // The first star unwraps the Result and the second the optional inside it; get_if then takes the
  // address of the message.
  const auto* status = std::get_if<ipc::data::OnlineStatus>(&**to_b);
  ASSERT_NE(status, nullptr) << ipc::variant_name(**to_b);
  EXPECT_TRUE(status->value.has_value());

  auto to_a = run_until_done(server.ctx, a->next_with_timeout(5000));
  ASSERT_TRUE(to_a.has_value()) << to_a.error().message;
  ASSERT_TRUE(to_a->has_value());
  const auto* info = std::get_if<ipc::data::SystemInfo>(&**to_a);
  ASSERT_NE(info, nullptr) << ipc::variant_name(**to_a);
  // The request had null as its content, so a filled value shows that this is an answer and not
  // the request sent back.
  EXPECT_TRUE(info->value.has_value());
}

// The runtime of the server runs the jobs queued for the main thread, on the main thread, both
// those queued before it started and those queued from another thread while it serves.
TEST(IpcServerTest, ServesTheMainThreadQueue) {
  for (bool before : {true, false}) {
    kvt_test::TempHome home;
    // The child is needed because run_server takes over the calling thread and the job ends the
    // whole process. After fork the calling thread is the child's main thread.
    pid_t pid = ::fork();
    if (pid == 0) {
      // On Linux the thread id equals the process id only in the main thread, so 7 means the right
      // thread and 8 another one.
      auto job = [] { std::_Exit(::gettid() == ::getpid() ? 7 : 8); };
      std::thread queuer;
      if (before) {
        keymote::platform::dispatch_main_async(job);
      } else {
        queuer = std::thread([job] {
          // The pause lets run_server get to the point of serving, so that the job has to wake a
          // running loop. The thread is never joined, as the job ends the process first.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          keymote::platform::dispatch_main_async(job);
        });
      }
      (void)ipc::run_server("_queue", ipc::handle_request);
      // Reached only if run_server returns without the job having run; 1 keeps that apart from
      // both results of the job.
      std::_Exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << before;
    EXPECT_EQ(WEXITSTATUS(status), 7) << before;
  }
}
