// The logger as the service sets it up: every case runs in a process of its own, so each one
// starts without a logger and may call init_logging once.
#include "kvt_common/log/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvt_common/log/log.hpp"
#include "kvt_common/log/logging_detail.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/process.hpp"
#include "support/local_time.hpp"
#include "support/seams.hpp"
#include "support/test_env.hpp"

namespace ipc_code {
// Sets the target that the KVT_ macros in this namespace record under. The two helper namespaces
// have targets with different first parts, so a module entry in the level specification can raise
// or limit one and leave the other alone.
KVT_LOG_TARGET("libtovarind::ipc::server");
void log_all_levels() {
  KVT_ERROR("ipc error");
  KVT_WARN("ipc warn");
  KVT_INFO("ipc info");
  KVT_DEBUG("ipc debug");
  KVT_TRACE("ipc trace");
}
}  // namespace ipc_code

namespace config_code {
KVT_LOG_TARGET("kvt_common::config");
// One message per level, most severe first. The text names the target and the level, so the
// messages found in the file show which levels passed for which target.
void log_all_levels() {
  KVT_ERROR("config error");
  KVT_WARN("config warn");
  KVT_INFO("config info");
  KVT_DEBUG("config debug");
  KVT_TRACE("config trace");
}
}  // namespace config_code

namespace {

namespace fs = std::filesystem;
namespace log = kvt_common::log;
using kvt_common::init_logging;
using kvt_test::at_local_time;
using kvt_common::logging_detail::TimePoint;
using testing::ElementsAre;
using testing::ElementsAreArray;

KVT_LOG_TARGET("tests::logging");

// fake_clock takes no arguments, so the time it returns has to live outside it. It is atomic
// because a record may be made on one thread while another sets the time.
std::atomic<std::int64_t> fake_time_us{0};
TimePoint fake_clock() { return TimePoint(std::chrono::microseconds(fake_time_us.load())); }
void set_fake_time(TimePoint t) {
  fake_time_us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// getline drops each newline and gives no extra empty line after the last one: "one\ntwo\n"
// becomes two entries. A last line without its newline counts too, so a case that cares about the
// newline must look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of each line ("... ] message").
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    // The first "] " closes the time and the second closes the source, so a "] " inside the
    // message stays in it. If the text has no "] ", npos + 2 wraps round to 1, the second search
    // fails as well, and the whole line is returned.
    const auto end = line.find("] ", line.find("] ") + 2);
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    char arg0[] = "/Applications/X.app/Contents/MacOS/service";
    char* argv[] = {arg0, nullptr};
    kvt_common::process::set_args(1, argv);
  }
  void TearDown() override {
    kvt_common::logging_detail::set_clock_for_testing(nullptr);
    // Each case sets the logger up as the first call of a process does.
    kvt_common::logging_detail::forget_logging_for_testing();
  }

  // Built anew at each call, because the log directory depends on the app name and a case may
  // change that name first.
  std::string dir() const { return kvt_common::config::log_dir() + "/service"; }
  std::string current() const { return dir() + "/service_rCURRENT.log"; }
  std::string current_text() const { return kvt_test::read_file(current()); }

  kvt_test::TempHome home_;
  // Unset unless a case sets it; as it was before the case after it.
  kvt_test::ScopedEnv level_variable_{kvt_common::log_level_env_var, std::nullopt};
};

TEST_F(LoggingTest, VariableName) { EXPECT_STREQ(kvt_common::log_level_env_var, "SPDLOG_LEVEL"); }

TEST_F(LoggingTest, ServiceLogGoesToTheCurrentFileOnItsFirstRecord) {
  // The user's log directory, as the app name makes it.
  kvt_common::config::set_app_name("Acme");
  EXPECT_EQ(dir(), home_.path() + "/Library/Logs/Acme/service");
  { auto handle = init_logging(false, "service"); ASSERT_TRUE(handle); }
  // Set-up makes the directory but no file. The handle is already released here, and the record
  // below must still reach the file.
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(fs::is_empty(dir()));  // nothing is opened before the first record

  KVT_INFO("Username: {}", "alice");
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[tests/kvt_common/log/logging_test\.cpp:\d+\] Username: alice)");
  const auto lines = lines_of(current_text());
  // ASSERT rather than EXPECT, since lines[0] below must not be read from an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  // Checked on the raw text, because lines_of hides whether the last line was ended.
  EXPECT_EQ(current_text().back(), '\n');
}

TEST_F(LoggingTest, LineFormatWithLocalTimeAndZone) {
  kvt_test::ScopedTimeZone zone("ABC-2");  // two hours east of UTC
  kvt_common::logging_detail::set_clock_for_testing(fake_clock);
  set_fake_time(at_local_time(2024, 5, 1, 14, 3, 7, 123456));
  ASSERT_TRUE(init_logging(false, "service"));

  const unsigned line = __LINE__ + 1;
  KVT_INFO("Username: {}", "alice");
  set_fake_time(at_local_time(2024, 5, 1, 14, 3, 7, 5));
  KVT_ERROR("second {}", 2);
  log::detail::write(log::Level::Warn, "tests::logging", nullptr, 0, "no source");

  zone.set("XYZ+3:30");  // west of UTC, with minutes
  set_fake_time(at_local_time(2024, 5, 1, 14, 0, 0));  // still the file's day
  KVT_DEBUG("west");

  const std::string file = "tests/kvt_common/log/logging_test.cpp";
  EXPECT_THAT(lines_of(current_text()),
              ElementsAre("[2024-05-01 14:03:07.123456 +02:00] INFO [" + file + ":" + std::to_string(line) +
                              "] Username: alice",
                          "[2024-05-01 14:03:07.000005 +02:00] ERROR [" + file + ":" +
                              std::to_string(line + 2) + "] second 2",
                          "[2024-05-01 14:03:07.000005 +02:00] WARN [<unnamed>:0] no source",
                          testing::StartsWith("[2024-05-01 14:00:00.000000 -03:30] DEBUG [" + file)));
}

// An early record is not kept for later: after set-up the file holds only what was logged since.
TEST_F(LoggingTest, RecordsBeforeSetUpAreDiscarded) {
  KVT_ERROR("too early");
  auto handle = init_logging(false, "service");
  ASSERT_TRUE(handle);
  KVT_INFO("in time");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("in time"));
}

TEST_F(LoggingTest, SecondCallReturnsNoneAndChangesNothing) {
  ASSERT_TRUE(init_logging(false, "service"));
  ::setenv(kvt_common::log_level_env_var, "trace", 1);
  // The variable now says trace, but a refused call must not read it again: the level stays at
  // Debug. The next call, with another name, must not even create its directory.
  EXPECT_FALSE(init_logging(false, "service"));
  EXPECT_FALSE(init_logging(true, "other"));
  EXPECT_FALSE(fs::exists(kvt_common::config::log_dir() + "/other"));
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  KVT_INFO("still here");
  KVT_TRACE("not at trace");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("still here"));
}

TEST_F(LoggingTest, ConcurrentFirstCallsSetUpOnce) {
  std::atomic<int> handles{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The returned handle is a temporary that is gone before the counter is raised. A winner's
      // release must therefore not let a slower thread set the logger up a second time.
      if (init_logging(false, "service")) ++handles;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(handles.load(), 1);
}

TEST_F(LoggingTest, ReleasedHandleLeavesTheLoggerWriting) {
  { ASSERT_TRUE(init_logging(false, "service")); }
  KVT_INFO("after the release");
  auto again = init_logging(false, "service");
  EXPECT_FALSE(again);
  KVT_INFO("and later");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("after the release", "and later"));
}

// The record "one" comes before shutdown so that the file is already open by then. Neither
// shutdown nor the release of the handle may stop later records.
TEST_F(LoggingTest, HandleShutdownWithTheFileOpenKeepsWriting) {
  auto handle = init_logging(false, "service");
  ASSERT_TRUE(handle);
  KVT_INFO("one");
  handle->shutdown();
  KVT_INFO("two");
  handle.reset();
  KVT_INFO("three");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("one", "two", "three"));
}

TEST_F(LoggingTest, LogDirectoryThatIsAFileMeansNoLogger) {
  // Puts a plain file at the path where set-up needs a directory. Set-up must then fail, leave the
  // level at Off and not touch that file.
  kvt_test::write_file(dir(), "in the way");
  EXPECT_FALSE(init_logging(false, "service"));
  EXPECT_EQ(log::max_level(), log::Level::Off);
  KVT_ERROR("dropped");
  EXPECT_EQ(kvt_test::read_file(dir()), "in the way");
}

TEST_F(LoggingTest, FileFailureGoesToStandardErrorAndTheNextRecordTriesAgain) {
  ASSERT_TRUE(init_logging(false, "service"));
  // Removing the directory after set-up makes the first record's open fail, since the file is
  // opened only then. That record is dropped for good: once the directory is back, only "kept" is
  // in the file.
  fs::remove_all(dir());
  testing::internal::CaptureStderr();
  KVT_INFO("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("Failed to open '" + current() + "'"));
  fs::create_directories(dir());
  KVT_INFO("kept");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("kept"));
}

// The argument may hold several path parts and names only the directory; the file in it is still
// service_rCURRENT.log.
TEST_F(LoggingTest, MissingParentsAreCreated) {
  EXPECT_FALSE(fs::exists(kvt_common::config::log_dir()));
  ASSERT_TRUE(init_logging(false, "nested/service"));
  KVT_INFO("deep");
  EXPECT_THAT(messages_of(kvt_test::read_file(kvt_common::config::log_dir() + "/nested/service/service_rCURRENT.log")),
              ElementsAre("deep"));
}

TEST_F(LoggingTest, PreviousRunsFileIsRotatedAtTheFirstRecordNotAtSetUp) {
  kvt_test::write_file(current(), "previous run\n");
  // Read before the first record moves the file away, because the rotated name is built from this
  // creation time.
  const auto created = kvt_common::logging_detail::file_creation_time(current());
  ASSERT_TRUE(init_logging(false, "service"));
  EXPECT_EQ(current_text(), "previous run\n");
  KVT_INFO("this run");
  EXPECT_THAT(messages_of(current_text()), ElementsAre("this run"));
  const auto rotated = dir() + "/" + kvt_common::logging_detail::rotated_base_name("service", created) + ".log";
  EXPECT_EQ(kvt_test::read_file(rotated), "previous run\n");
}

TEST_F(LoggingTest, FirstRecordAfterLocalMidnightRotates) {
  kvt_test::ScopedTimeZone zone("ABC-2");
  kvt_common::logging_detail::set_clock_for_testing(fake_clock);
  auto handle = init_logging(false, "service");
  ASSERT_TRUE(handle);
  set_fake_time(at_local_time(2024, 5, 1, 23, 59, 58));
  KVT_INFO("late");
  set_fake_time(at_local_time(2024, 5, 2, 0, 0, 1));
  KVT_INFO("early");
  handle->flush();
  EXPECT_THAT(messages_of(kvt_test::read_file(dir() + "/service_r2024-05-01_23-59-58.log")), ElementsAre("late"));
  EXPECT_THAT(messages_of(current_text()), ElementsAre("early"));
}

// Every line whole and each thread's records in their order.
void expect_whole_lines_from_many_threads(bool is_async) {
  const std::string name = is_async ? "async" : "direct";
  auto handle = init_logging(is_async, name);
  ASSERT_TRUE(handle);
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      // The long tail makes each record big enough for mixed or cut writes to show up as a line
      // that does not fit the pattern.
      for (int i = 0; i < per_thread; ++i) KVT_INFO("thread {} record {} {}", t, i, std::string(150, 'x'));
    });
  for (auto& w : workers) w.join();
  // In async mode joined threads have only handed their records over, so the flush must come
  // before the file is read.
  handle->flush();
  const auto lines =
      lines_of(kvt_test::read_file(kvt_common::config::log_dir() + "/" + name + "/service_rCURRENT.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::vector<int> next(threads, 0);
  // The thread number is matched as a single digit, so this pattern holds for at most ten threads.
  const std::regex shape(R"(\[[^\]]+\] INFO \[[^\]]+\] thread (\d) record (\d+) x{150})");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    const int t = std::stoi(m[1]);
    // next[t] is the record number expected from thread t: its third line must carry 2. Lines of
    // different threads may alternate freely. Together with the total of 4 * 500 = 2000 lines this
    // rules out lost and doubled records.
    ASSERT_EQ(std::stoi(m[2]), next[t]++) << l;
  }
}

TEST_F(LoggingTest, DirectRecordsOfManyThreadsStayWhole) { expect_whole_lines_from_many_threads(false); }
TEST_F(LoggingTest, AsyncRecordsOfManyThreadsStayWholeAndInOrder) { expect_whole_lines_from_many_threads(true); }

// ---- Level specification from the environment, one process per value ----------------------

struct EnvCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  const char* value;  // nullptr: unset
  // The most verbose level that the specification gives to anything, not the level of each target:
  // with one module at trace it is Trace even if the rest stops at warn.
  log::Level max;
  std::vector<std::string> written;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class LevelFromEnvironmentTest : public LoggingTest, public testing::WithParamInterface<EnvCase> {};

const std::vector<std::string> debug_and_up = {"ipc error",    "ipc warn",    "ipc info",    "ipc debug",
                                               "config error", "config warn", "config info", "config debug"};

TEST_P(LevelFromEnvironmentTest, DecidesWhatIsWritten) {
  const EnvCase& c = GetParam();
  // Must come before init_logging, which reads the variable only when it sets the logger up.
  if (c.value) ::setenv(kvt_common::log_level_env_var, c.value, 1);
  ASSERT_TRUE(init_logging(false, "service"));
  EXPECT_EQ(log::max_level(), c.max);
  ipc_code::log_all_levels();
  config_code::log_all_levels();
  // Order counts: the ipc messages come first, then the config ones. Where nothing passes, no file
  // was ever opened, and reading it must give no lines.
  EXPECT_THAT(messages_of(current_text()), ElementsAreArray(c.written));
}

// A specification that cannot be parsed is dropped as a whole and the default, debug, applies:
// "info debug" does not become info. A lone word that is no level is taken as a module at full
// verbosity; "verbose" fits neither target, so nothing is written though the maximum is Trace. A
// module entry overrides the general level for targets that start with it. In "info/error|debug"
// the part after the slash filters message text: "ipc debug" fits it but fails the info level,
// which leaves the error messages.
INSTANTIATE_TEST_SUITE_P(
    Values, LevelFromEnvironmentTest,
    testing::Values(
        EnvCase{"Unset", nullptr, log::Level::Debug, debug_and_up},
        EnvCase{"Empty", "", log::Level::Debug, debug_and_up},
        EnvCase{"SpaceInEntry", "info debug", log::Level::Debug, debug_and_up},
        EnvCase{"TwoEquals", "a=b=c", log::Level::Debug, debug_and_up},
        EnvCase{"TwoSlashes", "x/y/z", log::Level::Debug, debug_and_up},
        EnvCase{"BadRegex", "debug/[", log::Level::Debug, debug_and_up},
        EnvCase{"NotUtf8", "\xfe\xff", log::Level::Debug, debug_and_up},
        EnvCase{"WarnAndIpcTrace", "warn,libtovarind::ipc=trace", log::Level::Trace,
                {"ipc error", "ipc warn", "ipc info", "ipc debug", "ipc trace", "config error", "config warn"}},
        EnvCase{"LoneModule", "verbose", log::Level::Trace, {}},
        EnvCase{"UpperCaseLevel", "TRACE", log::Level::Trace,
                {"ipc error", "ipc warn", "ipc info", "ipc debug", "ipc trace", "config error", "config warn",
                 "config info", "config debug", "config trace"}},
        EnvCase{"ModuleLessVerbose", "Trace,kvt_common=error", log::Level::Trace,
                {"ipc error", "ipc warn", "ipc info", "ipc debug", "ipc trace", "config error"}},
        EnvCase{"Regex", "info/error|debug", log::Level::Info, {"ipc error", "config error"}},
        EnvCase{"Off", "off", log::Level::Off, {}}),
    [](const testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

}  // namespace
