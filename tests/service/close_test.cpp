// The whole road of a `Close`: the service executable receives one frame and ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Without a custom client configuration beside it the service keeps its built-in name, so it
// serves the shared directory of that name.
const std::string kIpcDir = "/tmp/Tovarind";
const std::string kServiceSocket = kIpcDir + "/ipc_service";
const std::string kMainSocket = kIpcDir + "/ipc";

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The pid another live service left in its pid file, if any.
pid_t live_service_pid() {
  std::ifstream in(kServiceSocket + ".pid");
  long pid = 0;
  if (!(in >> pid)) return 0;
  return process_alive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

int connect_to_service() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kServiceSocket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  return -1;
}

class CloseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pid_t other = live_service_pid())
      GTEST_SKIP() << "another service (pid " << other << ") serves " << kServiceSocket;
    bin_ = home_.path() + "/bin";
    journal_ = home_.path() + "/journal.txt";
    std::filesystem::create_directories(bin_);
    const std::string script = bin_ + "/open";
    kvt_test::write_file(script, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n",
                                             journal_));
    ::chmod(script.c_str(), 0755);
  }

  void TearDown() override {
    if (pid_ > 0 && process_alive(pid_)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Our services leave their socket and pid file for the next start; do not leave them to
    // whoever runs next on this machine, but never touch those of a service we did not start.
    std::ifstream in(kServiceSocket + ".pid");
    long pid = 0;
    if (in >> pid && std::find(started_.begin(), started_.end(), pid) != started_.end()) {
      std::error_code ec;
      std::filesystem::remove(kServiceSocket, ec);
      std::filesystem::remove(kServiceSocket + ".pid", ec);
    }
  }

  // Starts the service with the recorder first on PATH and waits until it accepts.
  int start_service(const std::vector<std::string>& args) {
    const std::string program = kvt_test::binary_dir() + "/service";
    std::vector<std::string> env_text = {"HOME=" + home_.path(),
                                         "PATH=" + bin_ + ":/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
      return -1;
    started_.push_back(pid_);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && process_alive(pid_);
         std::this_thread::sleep_for(20ms)) {
      int fd = connect_to_service();
      if (fd >= 0) return fd;
    }
    return -1;
  }

  // Sends {"t":"Close"} as one frame (13 bytes: header 0x34) and returns what came back before
  // the connection ended, and the exit status.
  std::pair<std::string, int> close_and_wait(int fd) {
    const std::string frame = std::string("\x34") + R"({"t":"Close"})";
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    std::string received;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) received.append(buf, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return {received, status};
  }

  kvt_test::TempHome home_;
  std::string bin_;
  std::string journal_;
  pid_t pid_ = 0;
  std::vector<long> started_;
};

// One case for both kinds of start: they share the service socket, so they cannot run side by side.
TEST_F(CloseServiceTest, CloseEndsTheServiceWith255WithoutReply) {
  {
    SCOPED_TRACE("started with --server");
    int fd = start_service({"--server"});
    ASSERT_GE(fd, 0) << "service did not start";
    auto [received, status] = close_and_wait(fd);
    EXPECT_EQ(received, "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(kvt_test::read_file(journal_), "");
  }
  {
    SCOPED_TRACE("started as a main process");
    kvt_test::write_file(kMainSocket, "");
    int fd = start_service({});
    ASSERT_GE(fd, 0) << "service did not start";
    auto [received, status] = close_and_wait(fd);
    EXPECT_EQ(received, "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_FALSE(std::filesystem::exists(kMainSocket));
    // The relaunch tool runs on its own; give it a moment to write.
    for (int i = 0; i < 250 && kvt_test::read_file(journal_).empty(); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kvt_test::read_file(journal_), "-n /Applications/Tovarind.app\n");
    // The service's own socket and pid file stay for the next start.
    EXPECT_TRUE(std::filesystem::exists(kServiceSocket + ".pid"));
  }
}

}  // namespace
