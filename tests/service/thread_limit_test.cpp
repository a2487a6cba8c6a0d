// The service when no thread can be made for a request: it logs the failure and goes on
// serving. The service (its test variant) runs as an unprivileged user whose process limit is
// lowered, once it serves, below the threads it already has, so every thread it tries to start
// from then on fails as it does on a machine out of processes. Root is exempt from that limit,
// so a test run as root starts the service as "nobody"; everything that talks to it or changes
// its limit runs as the same user, since the service admits only peers whose program it can
// read and root's it cannot.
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

#include "service/run_as.hpp"
#include "service/service_process.hpp"
#include "support/test_env.hpp"

using namespace service_test;
using namespace std::chrono_literals;

namespace {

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
  const std::string programs =
      programs_for(as, home.path() + "/bin", {"service-loopback", "ipc-send"});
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
