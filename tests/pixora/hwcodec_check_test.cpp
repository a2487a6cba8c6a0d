/*
 * Runs the hardware codec check against small system programs and scripts in place of the real
 * one, and judges it by its log lines and by the child processes it leaves. Some tests call
 * `run_check_process`, which returns when the check is over, and so can look at the log at once.
 * Others go through `launch_check`, which may return earlier, so they wait for a final log line.
 * `launch_check` starts a check at most once, and the tests that use it expect that chance to be
 * unspent when they begin.
 */
#include "pixora/common/hwcodec_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "hwcodec_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/settings.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

namespace hw = pixora::common::hwcodec;
using kvt_test::capture_logs;
using hwcodec_test::target;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Short limits so that a test waits a fraction of a second, not half a minute.
hw::CheckOptions quick(std::string program, std::vector<std::string> args) {
  hw::CheckOptions o;
  o.executable = std::move(program);
  o.arguments = std::move(args);
  // The limit is three poll intervals long, so a child that does not end is polled a few times
  // before it is killed.
  o.time_limit = 300ms;
  o.poll_interval = 100ms;
  return o;
}

// True when this process has no child left, reaped or not.
bool no_children_left() {
  int status;
  // With WNOHANG, `waitpid` returns 0 while a child still runs and a process id when it collects
  // one that has ended. Only -1 with ECHILD means there was none, so a zombie left by the check
  // also makes this false.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool is_final_line(const std::string& m) {
  // The three ways a check that started a child can report its end. Tests use this to recognise
  // the last line without depending on which one it was.
  return m.starts_with("Check hwcodec config, exit with: ") ||
         m.starts_with("Check hwcodec config, wait result: ") ||
         m.starts_with("Check hwcodec config, error attempting to wait: ");
}

}  // namespace

TEST(HwCodecCheckTest, ChildThatDoesNotEndIsKilledAndReaped) {
  auto& logs = capture_logs();
  // The child would sleep for 1000 seconds, far beyond the 300 ms limit, so the check can return
  // soon only by killing it.
  hw::run_check_process(quick("/bin/sleep", {"1000"}));
  const auto lines = logs.messages_of(target);
  ASSERT_FALSE(lines.empty());
  // After the kill the child is normally gone within the pause; a slow machine reaches the
  // blocking wait instead. Either way the report names the kill, and nothing is left behind.
  EXPECT_THAT(lines.back(), HasSubstr("signal: 9 (SIGKILL)"));
  EXPECT_TRUE(is_final_line(lines.back())) << lines.back();
  EXPECT_TRUE(no_children_left());
}

TEST(HwCodecCheckTest, ChildThatEndsIsNoticedAtTheFirstPollAndNotKilled) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-c", "exit 0"}, "Check hwcodec config, exit with: exit status: 0"},
      {{"-c", "exit 3"}, "Check hwcodec config, exit with: exit status: 3"},
      {{"-c", "kill -TERM $$"}, "Check hwcodec config, exit with: signal: 15 (SIGTERM)"},
  };
  auto& logs = capture_logs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The captured log keeps growing over the cases, so each one counts from where the previous
    // one stopped and must add exactly one line.
    const auto before = logs.messages_of(target).size();
    hw::CheckOptions options = quick("/bin/sh", c.args);
    // An exit that went unnoticed would keep the check polling for this long: a hung test.
    options.time_limit = std::chrono::hours(1);
    hw::run_check_process(options);
    const auto lines = logs.messages_of(target);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(HwCodecCheckTest, ChildGetsTheOneArgumentAndInheritsEnvironmentAndDirectory) {
  kvt_test::TempHome home;
  // A descriptor the service holds (a socket, say) stays out of the child.
  const int held = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a child may well have open for its own use.
  ASSERT_GT(held, 2);
  const std::string script = home.path() + "/probe.sh";
  kvt_test::write_file(script,
                       "#!/bin/sh\n"
                       "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; echo \"$HOME\"; pwd;\n"
                       "  if [ -e /proc/$$/fd/" + std::to_string(held) + " ]; then echo held; "
                       "else echo closed; fi; } > \"$HOME/seen\"\n");
  ::chmod(script.c_str(), 0755);
  const auto old_dir = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before the temporary home goes away.
  std::filesystem::current_path(home.path());

  hw::CheckOptions options;  // the real argument list
  options.executable = script;
  options.poll_interval = 50ms;
  hw::run_check_process(options);
  std::filesystem::current_path(old_dir);
  ::close(held);

  // One line each for the argument count, the argument itself, HOME, the working directory and the
  // state of the descriptor.
  EXPECT_EQ(kvt_test::read_file(home.path() + "/seen"),
            "1\n--check-hwcodec-config\n" + home.path() + "\n" + home.path() + "\nclosed\n");
}

TEST(HwCodecCheckTest, ChildThatCannotStartEndsTheCheckSilently) {
  auto& logs = capture_logs();
  // A missing file, a directory, an empty name and a plain data file: each fails at the start, so
  // there is no exit status to report and no log line.
  for (const char* program : {"/nonexistent/program", "/bin/", "", "/etc/hostname"}) {
    SCOPED_TRACE(program);
    hw::run_check_process(quick(program, {}));
  }
  EXPECT_THAT(logs.messages_of(target), IsEmpty());
  EXPECT_TRUE(no_children_left());
}

TEST(HwCodecCheckTest, SecondLaunchStartsNothingEvenAfterTheFirstEnded) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  EXPECT_TRUE(hw::launch_check(quick("/bin/true", {})));
  ASSERT_TRUE(logs.wait_for(target, is_final_line));
  EXPECT_FALSE(hw::launch_check(quick("/bin/true", {})));
  EXPECT_FALSE(hw::launch_check());
  // Gives a second check, had one been started by mistake, time to write its line before the log
  // is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(logs.messages_of(target), ElementsAre("Check hwcodec config, exit with: exit status: 0"));
}

struct SettingCase {
  // Becomes the suffix of the test name, where an empty string could not stand; hence "Empty" for
  // the empty value.
  const char* label;
  const char* value;
  bool starts;
};

class HwCodecCheckSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(HwCodecCheckSettingTest, OnlyExactlyNStopsTheCheck) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  const SettingCase& c = GetParam();
  kvt_common::config::override_settings().insert("enable-hwcodec", c.value);
  // Just the exact text "N" prevents the start. Lower case, "No" and an empty value all let the
  // check run.
  EXPECT_EQ(hw::launch_check(quick("/bin/true", {})), c.starts);
  if (!c.starts) {
    // The setting does not use up the one chance: once it allows the check, it runs.
    kvt_common::config::override_settings().insert("enable-hwcodec", "Y");
    EXPECT_TRUE(hw::launch_check(quick("/bin/true", {})));
  }
  // The launch does not wait for its child, so the test does, and the check is over before the
  // temporary home is removed.
  ASSERT_TRUE(logs.wait_for(target, is_final_line));
}

INSTANTIATE_TEST_SUITE_P(Values, HwCodecCheckSettingTest,
                         ::testing::Values(SettingCase{"N", "N", false},
                                           SettingCase{"LowerN", "n", true},
                                           SettingCase{"No", "No", true},
                                           SettingCase{"Empty", "", true},
                                           SettingCase{"Y", "Y", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HwCodecCheckTest, StoredAndDefaultSettingsCountToo) {
  kvt_test::TempHome home;
  kvt_common::config::default_settings().insert("enable-hwcodec", "N");
  EXPECT_FALSE(hw::launch_check(quick("/bin/true", {})));
  // The default alone was enough to stop the check, but a stored option outranks it. The refused
  // launch has not used up the one chance, so this one starts.
  kvt_common::config::set_option("enable-hwcodec", "Y");
  EXPECT_TRUE(hw::launch_check(quick("/bin/true", {})));
  ASSERT_TRUE(capture_logs().wait_for(target, is_final_line));
}
