#include "ipc/close.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/data/data.hpp"
#include "ipc/server.hpp"
#include "keymote/recording_platform.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/process.hpp"
#include "platform/application.hpp"
#include "privacy_mode.hpp"
#include "server/input_service.hpp"
#include "support/test_env.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = libtovarind::ipc;

std::string now_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return fmt::format("{}.{:09}", ts.tv_sec, ts.tv_nsec);
}

// One line per call, appended in one write so that the child process, the recording "open" and
// the hooks can share the file.
void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::istringstream in(kvt_test::read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `body` in a forked child with the given command line; returns the child's wait status.
// The child never returns into the test framework: it ends through `body` or with status 1.
int run_in_child(const std::vector<std::string>& args, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    kvt_common::process::set_args(static_cast<int>(argv.size()), argv.data());
    body();
    std::_Exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Writes every record into the shared journal as "log LEVEL target message".
class JournalLogger : public kvt_common::log::Logger {
 public:
  explicit JournalLogger(std::string path) : path_(std::move(path)) {}
  bool enabled(kvt_common::log::Level, std::string_view) const noexcept override { return true; }
  void log(const kvt_common::log::Record& r) noexcept override {
    append_line(path_, fmt::format("log {} {} {}", kvt_common::log::level_name(r.level), r.target,
                                   r.message));
  }

 private:
  std::string path_;
};

class RecordingPrivacyMode : public libtovarind::privacy_mode::PrivacyModeImpl {
 public:
  explicit RecordingPrivacyMode(std::string path) : path_(std::move(path)) {}
  kvt_common::Result<void> turn_off_privacy(std::int32_t conn_id,
                                            libtovarind::ipc::PrivacyModeState state) override {
    append_line(path_, fmt::format("privacy_off {} {}", conn_id,
                                   libtovarind::ipc::variant_name(state)));
    return kvt_common::Error::other("refused");  // an error result must not stop the close
  }
  std::string impl_key() const override { return ""; }

 private:
  std::string path_;
};

struct Event {
  std::string kind;  // first word of the line
  std::string rest;
};

std::vector<Event> events(const std::vector<std::string>& lines) {
  std::vector<Event> out;
  for (const auto& l : lines) {
    auto space = l.find(' ');
    out.push_back({l.substr(0, space), space == std::string::npos ? "" : l.substr(space + 1)});
  }
  return out;
}

double time_of(const Event& e) { return std::stod(e.rest.substr(0, e.rest.find(' '))); }

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = home_.path() + "/journal.txt";
    bin_ = home_.path() + "/bin";
    std::filesystem::create_directories(bin_);
    // A recording stand-in for the relaunch tool: one line with the time, its mask of ignored
    // signals and every argument in brackets, so that argument boundaries show.
    const std::string script = bin_ + "/open";
    kvt_test::write_file(script, fmt::format(R"SH(#!/bin/sh
line="open $(date +%s.%N) $(awk '/^SigIgn:/ {{print $2}}' /proc/$$/status)"
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> '{}'
)SH",
                                             journal_));
    ::chmod(script.c_str(), 0755);
    main_socket_ = kvt_common::config::ipc_socket_path("");
    kvt_test::write_file(main_socket_, "");
  }

  // The close as the request handler runs it, on a runtime that services the main-thread queue
  // as the IPC server's does, with a second task on the same runtime that notes when it got to
  // run. With `held_key`, Shift (control key 29) is recorded as pressed first, and every posted
  // event is journalled as "keyup <time> <code> <flags> <mark>".
  std::function<void()> close_in_child(std::vector<double> extra_closes_after = {},
                                       bool held_key = false) {
    return [this, extra_closes_after, held_key] {
      std::signal(SIGPIPE, SIG_IGN);  // as the service runs
      const char* old_path = std::getenv("PATH");
      ::setenv("PATH", (bin_ + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
      kvt_common::log::set_logger(std::make_shared<JournalLogger>(journal_),
                                  kvt_common::log::Level::Trace);
      const std::string journal = journal_;
      libtovarind::privacy_mode::register_creator("", [journal](const std::string&) {
        return std::make_unique<RecordingPrivacyMode>(journal);
      });
      libtovarind::platform::set_quit_application_handler(
          [journal] { append_line(journal, "quit " + now_text()); });

      if (held_key) {
        auto events = std::make_shared<kvt_test::RecordingEventSystem>();
        events->on_post = [journal](const kvt_test::EventValues& e) {
          append_line(journal, fmt::format("keyup {} {:#x} {:#x} {}", now_text(), e.key_code,
                                           e.flags, e.user_data.value_or(-1)));
        };
        keymote::platform::set_event_system(events);
        libtovarind::server::input_service::track_key_state(
            libtovarind::server::input_service::PressedKey::injector(29), true);
      }

      asio::io_context io;
      ipc::MainQueueService main_queue(io.get_executor());
      append_line(journal_, "start " + now_text());
      asio::co_spawn(io, ipc::handle_close(), asio::detached);
      asio::co_spawn(
          io,
          [journal]() -> asio::awaitable<void> {
            co_await ipc::sleep_secs(0.5f);
            append_line(journal, "other_task " + now_text());
          },
          asio::detached);
      for (double delay : extra_closes_after) {
        asio::co_spawn(
            io,
            [delay]() -> asio::awaitable<void> {
              co_await ipc::sleep_secs(static_cast<float>(delay));
              co_await ipc::handle_close();
            },
            asio::detached);
      }
      io.run();
    };
  }

  // The journal once the relaunch tool, which nobody waits for, has written its line.
  std::vector<Event> journal_after_exit(bool expect_open) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (expect_open && std::chrono::steady_clock::now() < deadline &&
           kvt_test::read_file(journal_).find("\nopen ") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return events(read_lines(journal_));
  }

  static std::vector<std::string> kinds(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.kind);
    return out;
  }
  static std::vector<std::string> sorted_kinds(const std::vector<Event>& evs) {
    auto out = kinds(evs);
    std::sort(out.begin(), out.end());
    return out;
  }
  static const Event& find(const std::vector<Event>& evs, const std::string& kind) {
    static const Event none{"", "0"};
    for (const auto& e : evs)
      if (e.kind == kind) return e;
    ADD_FAILURE() << "no " << kind;
    return none;
  }

  kvt_test::TempHome home_;
  std::string journal_;
  std::string bin_;
  std::string main_socket_;
};

using Kinds = std::vector<std::string>;
const std::string kCloseLog = "INFO libtovarind::ipc Receive close message";
const std::string kReleaseLog =
    "INFO libtovarind::server::input_service fix_key_down_timeout_at_exit";

struct MainCase {
  const char* name;
  std::vector<std::string> args;
  friend void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }
};

class CloseMainProcessTest : public CloseTest, public ::testing::WithParamInterface<MainCase> {};

TEST_P(CloseMainProcessTest, RemovesMainSocketRelaunchesAfterWaitAndExits255) {
  // A name with blanks and shell syntax reaches the relaunch tool as one argument, unchanged.
  const std::string app = home_.app() + " Beta; $(touch x)";
  kvt_common::config::set_app_name(app);
  main_socket_ = kvt_common::config::ipc_socket_path("");
  kvt_test::write_file(main_socket_, "");

  int status = run_in_child(GetParam().args, close_in_child());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_FALSE(std::filesystem::exists(main_socket_));

  auto evs = journal_after_exit(true);
  std::filesystem::remove_all(std::filesystem::path(main_socket_).parent_path());
  // The relaunch tool runs on its own, so its line may come late; order by content instead.
  ASSERT_EQ(sorted_kinds(evs), (Kinds{"log", "log", "open", "other_task", "quit", "start"}));
  EXPECT_EQ(evs[0].kind, "start");
  EXPECT_EQ(evs[1].kind, "log");
  EXPECT_EQ(evs[1].rest, kCloseLog);
  EXPECT_EQ(evs[2].rest, kReleaseLog);
  const Event& open = find(evs, "open");
  std::istringstream open_fields(open.rest);
  std::string open_time, ignored_mask;
  open_fields >> open_time >> ignored_mask;
  std::string open_args;
  std::getline(open_fields >> std::ws, open_args);
  EXPECT_EQ(open_args, "[-n] [/Applications/" + app + ".app]");
  // The tool does not inherit the service's ignored SIGPIPE.
  EXPECT_EQ(std::stoull(ignored_mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored_mask;
  // The waits happened on the runtime, and the other task ran during the first one.
  const double start = time_of(evs[0]);
  EXPECT_GE(time_of(find(evs, "other_task")), start + 0.45);
  EXPECT_GE(time_of(open), start + 1.45);
  EXPECT_GE(time_of(find(evs, "quit")), start + 1.75);
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/x"));
}

INSTANTIATE_TEST_SUITE_P(
    Args, CloseMainProcessTest,
    ::testing::Values(MainCase{"NoArgument", {"service"}},
                      MainCase{"SingleHyphen", {"service", "-v"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloseTest, ServerProcessTurnsPrivacyModeOffAndExitsAtOnce) {
  int status = run_in_child({"service", "--server"}, close_in_child());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  auto evs = journal_after_exit(false);
  ASSERT_EQ(kinds(evs), (Kinds{"start", "log", "log", "privacy_off"}));
  EXPECT_EQ(evs[1].rest, kCloseLog);
  EXPECT_EQ(evs[2].rest, kReleaseLog);
  EXPECT_EQ(evs[3].rest, "0 OffByPeer");
  EXPECT_TRUE(std::filesystem::exists(main_socket_));
}

TEST_F(CloseTest, OtherDoubleHyphenArgumentOnlyExits) {
  for (const char* arg : {"--check-hwcodec-config", "--"}) {
    std::filesystem::remove(journal_);
    int status = run_in_child({"service", arg}, close_in_child());
    ASSERT_TRUE(WIFEXITED(status)) << arg;
    EXPECT_EQ(WEXITSTATUS(status), 255) << arg;
    EXPECT_EQ(kinds(journal_after_exit(false)), (Kinds{"start", "log", "log"})) << arg;
    EXPECT_TRUE(std::filesystem::exists(main_socket_)) << arg;
  }
}

TEST_F(CloseTest, OverlappingClosesRelaunchOnceAndEndTheProcessOnce) {
  // A second close while the first waits, one while the first is between relaunch and exit.
  int status = run_in_child({"service"}, close_in_child({0.2, 1.6}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  auto evs = journal_after_exit(true);
  // The key release logs once, for the first close only.
  EXPECT_EQ(sorted_kinds(evs),
            (Kinds{"log", "log", "log", "log", "open", "other_task", "quit", "start"}));
  EXPECT_FALSE(std::filesystem::exists(main_socket_));
}

// A key recorded as pressed is released before the process ends, once: at once when the close
// exits without waiting, during the first wait when it relaunches.
TEST_F(CloseTest, HeldKeyIsReleasedBeforeExit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> extra_closes;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"server", {"service", "--server"}, {}, false},
      {"neither", {"service", "--check-hwcodec-config"}, {}, false},
      {"main", {"service"}, {}, true},
      {"main, closed twice", {"service"}, {0.2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal_);
    kvt_test::write_file(main_socket_, "");
    int status = run_in_child(c.args, close_in_child(c.extra_closes, true));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    auto evs = journal_after_exit(c.waits);
    std::vector<Event> keyups;
    for (const auto& e : evs)
      if (e.kind == "keyup") keyups.push_back(e);
    ASSERT_EQ(keyups.size(), 1u);
    std::istringstream fields(keyups[0].rest);
    std::string at, code, flags, mark;
    fields >> at >> code >> flags >> mark;
    EXPECT_EQ(code, "0x38");  // Shift
    EXPECT_EQ(flags, "0x0");
    EXPECT_EQ(mark, "100");
    const double start = time_of(find(evs, "start"));
    if (c.waits) {
      // Serviced by the runtime while the close waits, long before the exit.
      EXPECT_LT(std::stod(at), start + 0.45);
      EXPECT_LT(std::stod(at), time_of(find(evs, "other_task")));
    } else {
      // The last things before the exit.
      ASSERT_GE(evs.size(), 2u);
      EXPECT_EQ(evs[evs.size() - 2].kind, "keyup");
      EXPECT_EQ(evs.back().rest, "DEBUG libtovarind::server::input_service Fixed Shift timeout");
    }
    auto released = std::find_if(evs.begin(), evs.end(),
                                 [](const Event& e) { return e.rest == kReleaseLog; });
    ASSERT_NE(released, evs.end());
    EXPECT_LT(released - evs.begin(),
              std::find_if(evs.begin(), evs.end(),
                           [](const Event& e) { return e.kind == "keyup"; }) -
                  evs.begin());
  }
}

TEST(CloseFlagsTest, FirstArgumentDecidesServerAndMain) {
  struct Case {
    std::vector<std::string> args;
    bool server;
    bool main;
  };
  const std::vector<Case> cases = {
      {{"service"}, false, true},
      {{"service", "--server"}, true, false},
      {{"service", "--server", "extra"}, true, false},
      {{"service", "--server=1"}, false, false},
      {{"service", "--SERVER"}, false, false},
      {{"service", "--check-hwcodec-config"}, false, false},
      {{"service", "-server"}, false, true},
      {{"service", "server"}, false, true},
      {{"service", ""}, false, true},
      {{"service", "\xff--"}, false, true},
      {{"service", "x", "--server"}, false, true},
  };
  for (const auto& c : cases) {
    int status = run_in_child(c.args, [] {
      std::_Exit((ipc::is_server_process() ? 2 : 0) | (ipc::is_main_process() ? 1 : 0));
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::string shown;
    for (const auto& a : c.args) shown += " '" + a + "'";
    EXPECT_EQ(WEXITSTATUS(status), (c.server ? 2 : 0) | (c.main ? 1 : 0)) << shown;
  }
}

}  // namespace
