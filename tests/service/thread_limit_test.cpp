// The service when no thread can be made for a request: it logs the failure and goes on
// serving. The service (its test variant) runs as an unprivileged user whose process limit is
// lowered, once it serves, below the threads it already has, so every thread it tries to start
// from then on fails as it does on a machine out of processes. Root is exempt from that limit,
// so a test run as root starts the service as "nobody"; everything that talks to it or changes
// its limit runs as the same user, since the service admits only peers whose program it can
// read and root's it cannot.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;
using namespace std::chrono_literals;

namespace {

// The user the service runs as: "nobody" when the test runs as root, else the test's own.
struct RunAs {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  bool switch_user = false;

  static RunAs unprivileged() {
    RunAs as;
    if (::geteuid() != 0) return as;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return as;
    as.uid = nobody->pw_uid;
    as.gid = nobody->pw_gid;
    as.switch_user = true;
    return as;
  }

  // In a forked child: become the user; false when that fails.
  bool become() const {
    if (!switch_user) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
  }
};

// Runs `argv` as `as` with standard output to `out` (when given); the exit status, or -1.
int run_as(const RunAs& as, const std::vector<std::string>& argv, const std::string& out = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!out.empty()) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f == nullptr) ::_exit(126);
    }
    if (!as.become()) ::_exit(125);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return wait_exit(pid, 30s);
}

// Lowers the process limit of `pid` to one, from a process of its own user (changing another
// user's limits needs a privilege that a root without it lacks). True when the limit is set.
bool limit_processes_to_one(const RunAs& as, pid_t pid) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!as.become()) ::_exit(125);
    const rlimit one{1, 1};
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &one, nullptr) == 0 ? 0 : 1);
  }
  return wait_exit(child, 10s) == 0;
}

void chown_tree(const std::string& root, const RunAs& as) {
  if (!as.switch_user) return;
  ASSERT_EQ(::chown(root.c_str(), as.uid, as.gid), 0) << root;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
}

// Error lines of `file` whose message starts with `message`.
int error_lines(const std::vector<std::string>& lines, const std::string& file,
                const std::string& message) {
  int n = 0;
  for (const auto& l : lines) {
    const auto at = l.find("] ERROR [" + file + ":");
    if (at != std::string::npos && l.find("] " + message, at + 1) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(ThreadLimitServiceTest, RequestsWhoseThreadsCannotStartAreLoggedAndServingGoesOn) {
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  const RunAs as = RunAs::unprivileged();
  kvt_test::TempHome home;
  // The build tree may sit where the other user cannot reach (a home directory of mode 0700), so
  // that user runs copies of the two programs from a directory of its own; being side by side,
  // the service admits the client.
  std::string programs = kvt_test::binary_dir();
  if (as.switch_user) {
    programs = home.path() + "/bin";
    std::filesystem::create_directories(programs);
    for (const char* name : {"service-loopback", "ipc-send"})
      std::filesystem::copy_file(kvt_test::binary_dir() + "/" + name, programs + "/" + name);
  }
  chown_tree(home.path(), as);
  const std::string exe = programs + "/service-loopback";
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    if (!as.become()) ::_exit(125);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  KillOnExit guard{service};
  ASSERT_TRUE(wait_until_serving(service)) << "the service did not start";
  ASSERT_TRUE(limit_processes_to_one(as, service)) << std::strerror(errno);

  const std::string ipc_send = programs + "/ipc-send";
  const std::string out = home.path() + "/ipc-send.out";
  auto send = [&](const std::string& json) {
    EXPECT_EQ(run_as(as, {ipc_send, "--timeout-ms", "300", json}, out), 0) << json;
    return kvt_test::read_file(out);
  };
  const std::string probes = "src/common/probes.cpp";
  const std::string handler = "src/ipc/handler_dispatch.cpp";
  const std::string proxy_set =
      R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:9","username":"","password":""}})";
  struct Step {
    const char* name;
    std::string request;
    std::string file;
    std::vector<std::string> failures;  // each logged once more after the request
    std::string socks;                  // the answer to a question for the proxy afterwards
  };
  const Step steps[] = {
      {"a proxy set: the probes cannot start", proxy_set, probes,
       {"Failed to start the public IPv6 detection: ", "Failed to start the NAT type probe: "},
       "{\"t\":\"Socks\",\"c\":{\"proxy\":\"socks5://127.0.0.1:9\",\"username\":\"\","
       "\"password\":\"\"}}\n"},
      {"the latency test cannot start", R"({"t":"TestRendezvousServer"})", handler,
       {"Failed to start the latency test: "},
       "{\"t\":\"Socks\",\"c\":{\"proxy\":\"socks5://127.0.0.1:9\",\"username\":\"\","
       "\"password\":\"\"}}\n"},
      {"the proxy cleared, direct again: the probes cannot start",
       R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})", probes,
       {"Failed to start the public IPv6 detection: ", "Failed to start the NAT type probe: "},
       "{\"t\":\"Socks\",\"c\":null}\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<int> before;
    for (const auto& failure : step.failures)
      before.push_back(error_lines(log_lines(home.path()), step.file, failure));
    EXPECT_EQ(send(step.request), "") << "these requests have no answer";
    for (std::size_t f = 0; f < step.failures.size(); ++f) {
      bool logged = false;
      for (int i = 0; i < 250 && !logged; ++i) {
        logged = error_lines(log_lines(home.path()), step.file, step.failures[f]) > before[f];
        if (!logged) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(logged) << step.failures[f];
    }
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, WNOHANG), 0) << "the service ended, status " << status;
    EXPECT_EQ(send(R"({"t":"Socks"})"), step.socks) << "still serving, with the change made";
  }

  ::kill(service, SIGKILL);
  if (wait_exit(service, 10s) != -1) guard.pid = 0;
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  std::filesystem::remove(socket_path + ".pid", ec);
}
