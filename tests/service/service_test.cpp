// The service executable end to end: it serves its socket, and a second instance gives up.
//
// Without a custom client configuration the service uses the built-in application name, so
// every run of it shares /tmp/Tovarind: everything that starts the executable stays in this one
// test case, which runs its instances one after another.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/ipc_test_util.hpp"
#include "platform/macos/service.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(ServiceTest, ServesItsSocketAndASecondInstanceGivesUp) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  kvt_test::TempHome home;

  const pid_t first = spawn_service();
  ASSERT_GT(first, 0);
  KillOnExit first_guard{first};
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = kvt_test::read_file(socket_path + ".pid") == std::to_string(first);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "the service did not write its pid file";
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
