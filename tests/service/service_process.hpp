// Starting the built service executables from a test and reading what they logged.
//
// Without a custom client configuration the service uses the built-in application name, so
// every run of it shares /tmp/Tovarind (the tests under service/ hold a resource lock for it).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/connect.hpp"
#include "ipc/ipc_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace service_test {

inline const std::string socket_path = "/tmp/Tovarind/ipc_service";

// A connected, blocking socket to the service's socket that has sent nothing; -1 on failure.
inline int connect_raw() {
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

// Starts bin/`program` with an optional first argument; `extra_env` ("NAME=value") is added to
// the test's own environment.
inline pid_t spawn_service(const char* first_argument = nullptr,
                           const std::string& program = "service",
                           const std::vector<std::string>& extra_env = {}) {
  const std::string exe = kvt_test::binary_dir() + "/" + program;
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(first_argument), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// The exit status, or -1 when the process has not ended within `limit`.
inline int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Every line of every log file of the service.
inline std::vector<std::string> log_lines(const std::string& home) {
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

// Lines of `level` from `file` that end in `message`.
inline int count_lines(const std::vector<std::string>& lines, const std::string& level,
                       const std::string& file, const std::string& message) {
  int n = 0;
  for (const auto& l : lines) {
    const auto at = l.find("] " + level + " [" + file + ":");
    if (at != std::string::npos && l.size() >= message.size() &&
        l.compare(l.size() - message.size(), message.size(), message) == 0)
      ++n;
  }
  return n;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& level,
                     const std::string& file, const std::string& message) {
  return count_lines(lines, level, file, message) > 0;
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
inline pid_t live_service_pid() {
  const long pid = std::atol(kvt_test::read_file(socket_path + ".pid").c_str());
  if (pid <= 0) return 0;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? static_cast<pid_t>(pid) : 0;
}

// Waits until the service started as `pid` has written its pid file.
inline bool wait_until_serving(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (kvt_test::read_file(socket_path + ".pid") == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sends one request over a connection of its own and reads the reply.
inline std::string request(const std::string& json) {
  boost::asio::io_context ctx(1);
  auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
  if (!client) return "connect: " + client.error().message;
  auto sent = ipc_test::run_until_done(ctx, client->send_bytes(std::string_view(json)));
  if (!sent) return "send: " + sent.error().message;
  auto reply = ipc_test::run_until_done(ctx, client->next_bytes_with_timeout(5000));
  if (!reply) return "reply: " + reply.error().message;
  return *reply;
}

// Sends one request that has no reply over a connection of its own; "" when it went out.
inline std::string send_only(const std::string& json) {
  boost::asio::io_context ctx(1);
  auto client = ipc_test::run_until_done(ctx, libtovarind::ipc::connect_path(1000, socket_path));
  if (!client) return "connect: " + client.error().message;
  auto sent = ipc_test::run_until_done(ctx, client->send_bytes(std::string_view(json)));
  if (!sent) return "send: " + sent.error().message;
  return "";
}

// Waits until the service has logged `n` lines of `level` from `file` ending in `message`.
inline bool wait_for_lines(const std::string& home, const std::string& level,
                           const std::string& file, const std::string& message, int n,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count_lines(log_lines(home), level, file, message) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The service's configuration in a temporary home, written before it starts, and the service
// (the test variant) running on it until the test ends.
class ServiceOnLoopback {
 public:
  // `config2` is the text of the secondary configuration file.
  explicit ServiceOnLoopback(const std::string& config2,
                             const std::vector<std::string>& extra_env = {}) {
    // The service keeps its built-in name; so does this process, for the paths below.
    kvt_common::config::set_app_name("Tovarind");
    kvt_test::write_file(config2_path(), config2);
    pid_ = spawn_service(nullptr, "service-loopback", extra_env);
    guard_.pid = pid_;
    serving_ = pid_ > 0 && wait_until_serving(pid_);
  }
  ~ServiceOnLoopback() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      if (wait_exit(pid_, std::chrono::seconds(10)) != -1) guard_.pid = 0;
    }
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
    std::filesystem::remove(socket_path + ".pid", ec);
  }

  bool serving() const { return serving_; }
  const std::string& home() const { return home_.path(); }
  std::string config2_path() const {
    return home_.path() + "/Library/Preferences/com.zelwick.Tovarind/Tovarind2.toml";
  }
  std::vector<std::string> lines() const { return log_lines(home_.path()); }

 private:
  kvt_test::TempHome home_;
  pid_t pid_ = -1;
  KillOnExit guard_{-1};
  bool serving_ = false;
};

// The value carried by a reply ({"t":..., "c": value}).
inline boost::json::value reply_value(const std::string& reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("c")) return nullptr;
  return v.as_object().at("c");
}

// The largest latency in the service's table.
inline std::int64_t online_status() {
  auto v = reply_value(request(R"({"t":"OnlineStatus"})"));
  return v.is_array() ? v.as_array().at(0).as_int64() : -100;
}

// The server the service would use now.
inline std::string stored_rendezvous_server() {
  auto v = reply_value(request(R"({"t":"Config","c":["rendezvous_server",null]})"));
  if (!v.is_array() || !v.as_array().at(1).is_string()) return "";
  std::string text(v.as_array().at(1).as_string());
  return text.substr(0, text.find(','));
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace service_test
