// The service executable end to end: it serves its socket, and a second instance gives up.
//
// Without a custom client configuration the service uses the built-in application name, so
// every run of it shares /tmp/Tovarind: everything that starts the executable stays in this one
// test case, which runs its instances one after another.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/ipc_test_util.hpp"
#include "platform/macos/service.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace {

const std::string socket_path = "/tmp/Tovarind/ipc_service";

pid_t spawn_service(const char* first_argument = nullptr) {
  const std::string exe = kvt_test::binary_dir() + "/service";
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(first_argument), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The exit status, or -1 when the process has not ended within `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every line of every log file of the service.
std::vector<std::string> log_lines(const std::string& home) {
  std::vector<std::string> lines;
  const std::filesystem::path dir = home + "/Library/Logs/Tovarind/service";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string text = kvt_test::read_file(entry.path().string());
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& level,
              const std::string& file, const std::string& message) {
  for (const auto& l : lines) {
    const auto at = l.find("] " + level + " [" + file + ":");
    if (at != std::string::npos && l.size() >= message.size() &&
        l.compare(l.size() - message.size(), message.size(), message) == 0)
      return true;
  }
  return false;
}

// Ends a started service however the test leaves, so a failed assertion leaves no process
// behind to hold the shared socket.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The pid of a live service that already serves the shared socket, 0 when there is none.
pid_t live_service_pid() {
  const long pid = std::atol(kvt_test::read_file(socket_path + ".pid").c_str());
  if (pid <= 0) return 0;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? static_cast<pid_t>(pid) : 0;
}

// Whether the service `pid` has written its pid file (it serves its socket by then).
bool wait_until_serving(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (kvt_test::read_file(socket_path + ".pid") == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// VmSize of process `pid` in KiB, -1 when it cannot be read.
long vm_size_kib(pid_t pid) {
  const std::string status = kvt_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmSize:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// A connected, blocking socket to the service's socket; -1 on failure.
int connect_raw() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ServiceTest, ServesItsSocketAndASecondInstanceGivesUp) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;

  const pid_t first = spawn_service();
  ASSERT_GT(first, 0);
  KillOnExit first_guard{first};
  ASSERT_TRUE(wait_until_serving(first)) << "the service did not write its pid file";
  EXPECT_EQ(mode_of(socket_path), 0777u);
  EXPECT_EQ(mode_of(socket_path + ".pid"), 0777u);

  // A program from the service's directory is admitted, and the service passes our check.
  {
    boost::asio::io_context ctx(1);
    auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto sent =
        ipc_test::run_until_done(ctx, client->send_bytes(std::string_view("{\"t\":\"Test\"}")));
    EXPECT_TRUE(sent.has_value()) << sent.error().message;
  }

  const pid_t second = spawn_service();
  ASSERT_GT(second, 0);
  KillOnExit second_guard{second};
  const int second_status = wait_exit(second, std::chrono::seconds(20));
  if (second_status != -1) second_guard.pid = 0;  // reaped
  EXPECT_EQ(second_status, 0);
  EXPECT_EQ(kvt_test::read_file(socket_path + ".pid"), std::to_string(first));
  EXPECT_EQ(wait_exit(first, std::chrono::seconds(0)), -1) << "the first instance must go on";

  const auto lines = log_lines(home.path());
  const std::string in_use = "Address already in use (os error 98)";
  EXPECT_TRUE(has_line(lines, "INFO", "src/platform/macos/service.cpp",
                       "Username: " + libtovarind::platform::macos::current_user_name()));
  EXPECT_TRUE(has_line(lines, "INFO", "src/ipc/server.cpp",
                       "Started ipc_service server at path: " + socket_path));
  EXPECT_TRUE(
      has_line(lines, "ERROR", "src/ipc/server.cpp",
               "Failed to start ipc_service server at path " + socket_path + ": " + in_use));
  EXPECT_TRUE(has_line(lines, "ERROR", "src/platform/macos/service.cpp",
                       "Failed to start ipc_service: " + in_use));

  ::kill(first, SIGKILL);
  if (wait_exit(first, std::chrono::seconds(10)) != -1) first_guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}

// The running service starts the executable with "--check-hwcodec-config" for its codec check.
// That process must end by itself and leave the service's files alone: a second start-up would
// rotate the live service's log away and take the current log file for its own error lines.
TEST(ServiceTest, HwcodecCheckProcessEndsWithoutTouchingLogOrSocket) {
  kvt_test::TempHome home;
  const std::string pid_file_before = kvt_test::read_file(socket_path + ".pid");

  const pid_t check = spawn_service("--check-hwcodec-config");
  ASSERT_GT(check, 0);
  KillOnExit guard{check};
  const int status = wait_exit(check, std::chrono::seconds(10));
  if (status != -1) guard.pid = 0;
  EXPECT_EQ(status, 0);

  EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library/Logs"));
  EXPECT_EQ(kvt_test::read_file(socket_path + ".pid"), pid_file_before);
}

// Peers whose headers announce the largest payload and then send a few bytes cost the service
// only the bytes they sent, not address space for what they announced, and the service goes on
// answering others.
TEST(ServiceTest, AnnouncedPayloadsDoNotReserveMemory) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;
  const pid_t service = spawn_service();
  ASSERT_GT(service, 0);
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not write its pid file";

  boost::asio::io_context ctx(1);
  auto ask_salt = [&] {
    auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
    if (!client) return std::string("connect: " + client.error().message);
    auto go = [&]() -> boost::asio::awaitable<std::string> {
      auto sent = co_await client->send_bytes(std::string_view(R"({"t":"Config","c":["salt",null]})"));
      if (!sent) co_return "send: " + sent.error().message;
      auto reply = co_await client->next_bytes_with_timeout(10'000);
      co_return reply ? *reply : "reply: " + reply.error().message;
    };
    return ipc_test::run_until_done(ctx, go());
  };
  const std::string first_reply = ask_salt();
  ASSERT_EQ(first_reply.rfind(R"({"t":"Config","c":["salt",")", 0), 0u) << first_reply;
  const long before = vm_size_kib(service);
  ASSERT_GT(before, 0);

  constexpr int peers = 64;
  std::vector<int> sockets;
  for (int i = 0; i < peers; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockets.push_back(fd);
    // 2^30 - 1 bytes announced, three sent.
    const unsigned char partial[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    ASSERT_EQ(::write(fd, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  }
  // The service has read the headers by the time it answers a later client (one thread, and
  // every peer's bytes were waiting before this request was sent); give it a moment more.
  EXPECT_EQ(ask_salt(), first_reply);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ask_salt(), first_reply);
  const long after = vm_size_kib(service);
  // A 1 GiB reservation per peer would add 64 GiB; a payload step per peer stays in the MiBs.
  EXPECT_LT(after - before, 64 * 1024) << "VmSize " << before << " -> " << after << " KiB";

  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(ask_salt(), first_reply);
  ::kill(service, SIGKILL);
  if (wait_exit(service, std::chrono::seconds(10)) != -1) guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}
