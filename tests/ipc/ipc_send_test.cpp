// ipc-send against the server, run as a program of its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "handler_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/paths.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using handler_test::ServerThread;

namespace {

// Result of one program run. The status stays -1 unless the command ended with a normal exit.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a word in single quotes so the shell passes JSON through unchanged. A quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// ipc-send with `args`, standard input from `input`.
Run ipc_send(const kvt_test::TempHome& home, const std::vector<std::string>& args,
             const std::string& input = "") {
  const std::string dir = home.path() + "/ipc-send";
  ::mkdir(dir.c_str(), 0700);
  // Input goes through a file, so an empty string means end of input at once and not a wait on the
  // terminal.
  kvt_test::write_file(dir + "/in", input);
  std::string command = quoted(kvt_test::binary_dir() + "/ipc-send");
  for (const auto& a : args) command += " " + quoted(a);
  // Separate files for the two output streams let the tests compare each on its own.
  command += " <" + quoted(dir + "/in") + " >" + quoted(dir + "/out") + " 2>" + quoted(dir + "/err");
  Run run;
  // Blocks until the program ends; the server can still answer because it runs on its own thread.
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = kvt_test::read_file(dir + "/out");
  run.err = kvt_test::read_file(dir + "/err");
  return run;
}

// ipc-send knows only the built-in application name, so the server under test takes that name
// with a socket postfix of its own, which keeps it apart from every other test.
std::string private_postfix() { return "_ipcsend_" + std::to_string(::getpid()); }

}  // namespace

// Members are built before the constructor body, so the application name is set with the temporary
// home already in place.
class IpcSendTest : public ::testing::Test {
 protected:
  IpcSendTest() { cfg::set_app_name("Tovarind"); }
  // Removes the socket and its pid file, whose names carry this process's id.
  ~IpcSendTest() override {
    const std::string path = cfg::ipc_socket_path(postfix);
    ::unlink(path.c_str());
    ::unlink((path + ".pid").c_str());
  }

  kvt_test::TempHome home;
  std::string postfix = private_postfix();
};

TEST_F(IpcSendTest, SendsEachTextAndPrintsEachReply) {
  cfg::set_salt("qwe123");
  ServerThread server(postfix);
  // Retries until the listener is up, so ipc-send cannot start too early. The connection itself is
  // not used.
  server.connect();
  auto run = ipc_send(home, {"--postfix", postfix, "--timeout-ms", "300",
                             R"({"t":"Config","c":["salt",null]})",
                             "garbage",  // no reply: nothing printed
                             R"({"t":"Config","c":["salt","zxc789"]})",  // a set: no reply
                             R"({"t":"Config","c":["salt",null]})"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Four texts give two lines. The second read returns zxc789, which shows that the silent write
  // took effect and that the garbage before it did no harm.
  EXPECT_EQ(run.out, "{\"t\":\"Config\",\"c\":[\"salt\",\"qwe123\"]}\n"
                     "{\"t\":\"Config\",\"c\":[\"salt\",\"zxc789\"]}\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(IpcSendTest, ReadsFramesFromStandardInputWhenNoTextIsGiven) {
  ServerThread server(postfix);
  server.connect();
  auto run = ipc_send(home, {"--postfix", postfix, "--timeout-ms", "300"},
                      "{\"t\":\"ClickTime\",\"c\":5}\n{\"t\":\"Test\"}\n{\"t\":\"NatType\",\"c\":null}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // Test has no answer, so three input lines give two replies, in input order.
  EXPECT_EQ(run.out, "{\"t\":\"ClickTime\",\"c\":0}\n{\"t\":\"NatType\",\"c\":0}\n");
}

// Status 2 stands for a failed connection, 1 for a bad command line.
TEST_F(IpcSendTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"--postfix", "_nobody_listens_here"}, 2, "ipc-send: cannot connect to /tmp/Tovarind/ipc_nobody_listens_here: "},
      {{"--timeout-ms", "soon"}, 1, "ipc-send: --timeout-ms needs a number of milliseconds"},
      {{"--postfix"}, 1, "ipc-send: --postfix needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto run = ipc_send(home, c.args);
    EXPECT_EQ(run.status, c.status);
    // Searching backwards from position 0 is a prefix test, which leaves the system's error text
    // after the colon open.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(IpcSendTest, AnArgumentThatLooksLikeAnOptionButIsNoneSendsNothing) {
  cfg::set_salt("qwe123");
  ServerThread server(postfix);
  server.connect();
  const std::string set = R"({"t":"Config","c":["salt","zxc789"]})";
  struct Case {
    std::vector<std::string> args;  // before the frame that would change the salt
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus"}, "ipc-send: unknown option '--bogus'\n"},
      {{"--timeout", "500"}, "ipc-send: unknown option '--timeout'\n"},
      {{"--postfix=" + postfix}, "ipc-send: unknown option '--postfix=" + postfix + "'\n"},
      {{"-x"}, "ipc-send: unknown option '-x'\n"},
      {{"-"}, "ipc-send: unknown option '-'\n"},
      {{"--timeout-ms", "300", "-1"}, "ipc-send: unknown option '-1'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"--postfix", postfix};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(set);
    auto run = ipc_send(home, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: ipc-send"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(cfg::get_salt(), "qwe123");
  }
  // Also without a service: the command line is refused before any connection is tried.
  auto run = ipc_send(home, {"--postfix", "_nobody_listens_here", "--bogus"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("ipc-send: unknown option '--bogus'\n", 0), 0u) << run.err;
}

TEST_F(IpcSendTest, AfterTheEndOfTheOptionsEveryArgumentIsAText) {
  cfg::set_salt("qwe123");
  ServerThread server(postfix);
  server.connect();
  auto run = ipc_send(home, {"--postfix", postfix, "--timeout-ms", "300", "--",
                             "--bogus", "--postfix", "-", "--",  // frames that get no reply
                             R"({"t":"Config","c":["salt",null]})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"t\":\"Config\",\"c\":[\"salt\",\"qwe123\"]}\n");
  EXPECT_EQ(run.err, "");
}
