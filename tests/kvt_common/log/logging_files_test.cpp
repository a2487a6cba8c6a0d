#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kvt_common/log/logging_detail.hpp"
#include "support/local_time.hpp"
#include "support/seams.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvt_common::logging_detail;
using kvt_test::at_local_time;
using kvt_test::read_file;
using kvt_test::write_file;

class LogFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/logs";
    fs::create_directories(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Sorted because a directory is listed in no particular order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  kvt_test::TempHome home_;
  // Two hours east of UTC, no daylight saving time: local days are fixed.
  kvt_test::ScopedTimeZone zone_{"ABC-2"};
  std::string dir_;
};

// The stem is the last path component without its last extension. A dot at the start does not
// begin an extension, a slash at the end is ignored, and a path that leaves nothing gives the
// fallback.
TEST(LogFileStemTest, ProgramPathGivesTheStem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/X.app/Contents/MacOS/service", "service"},
      {"my.tool", "my"},
      {"/usr/local/bin/a.b.c", "a.b"},
      {"./service", "service"},
      {".hidden", ".hidden"},
      {"/opt/.hidden.conf", ".hidden"},
      {"..", ".."},
      {"trailing.", "trailing"},
      {"/opt/tool/", "tool"},
      {"", std::string(fallback_stem)},
      {"/", std::string(fallback_stem)},
  };
  // The second argument has an extension of its own, to show that only the first one counts.
  for (const auto& [arg0, stem] : cases) EXPECT_EQ(log_file_stem({arg0, "--ignored.arg"}), stem) << arg0;
  EXPECT_EQ(log_file_stem({}), fallback_stem);
}

TEST_F(LogFilesTest, NamesOfCurrentAndRotatedFiles) {
  EXPECT_EQ(current_file_name("service"), "service_rCURRENT.log");
  // Fractions of a second are dropped, not rounded: 999999 microseconds still give second 07.
  EXPECT_EQ(rotated_base_name("service", at_local_time(2024, 5, 1, 14, 3, 7, 999999)), "service_r2024-05-01_14-03-07");
  EXPECT_EQ(rotated_file_name(dir_, "service", at_local_time(2024, 5, 1, 14, 3, 7)), "service_r2024-05-01_14-03-07.log");
}

TEST_F(LogFilesTest, RestartNumbersOnNameClashes) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  const std::string base = "service_r2024-05-01_14-03-07";
  // On a clash the new number is one above the highest present, so gaps are not filled: 0000, 0001
  // and 0007 lead to 0008. A restart part that is no number is passed over, and files of the
  // seconds before and after do not count.
  const std::vector<Case> cases = {
      {{}, base + ".log"},
      {{"service_r2024-05-01_14-03-06.log", "service_r2024-05-01_14-03-08.restart-0003.log"}, base + ".log"},
      {{base + ".log"}, base + ".restart-0000.log"},
      {{base + ".log", base + ".restart-0000.log"}, base + ".restart-0001.log"},
      // A restart file alone also counts as a clash.
      {{base + ".restart-0000.log"}, base + ".restart-0001.log"},
      {{base + ".log", base + ".restart-0000.log", base + ".restart-0001.log", base + ".restart-0007.log"},
       base + ".restart-0008.log"},
      {{base + ".log", base + ".restart-junk.log"}, base + ".restart-0000.log"},
      {{base + ".log", base + ".restart-0004.log", base + ".restart-junk.log"}, base + ".restart-0005.log"},
      // Another program's files in the same directory do not clash.
      {{"other_r2024-05-01_14-03-07.log"}, base + ".log"},
  };
  for (const auto& c : cases) {
    // Files left from the previous case would clash with this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& n : c.present) write_file(path(n), "x");
    EXPECT_EQ(rotated_file_name(dir_, "service", at_local_time(2024, 5, 1, 14, 3, 7)), c.expected)
        << testing::PrintToString(c.present);
  }
}

TEST_F(LogFilesTest, FirstLineCreatesTheCurrentFileWithOpenMode) {
  // With an empty mask the file gets exactly the mode that was asked for. The mask belongs to the
  // whole process, so the old one is put back.
  const mode_t old_mask = ::umask(0);
  {
    LogFileSet files(dir_, "service");
    // Creating the object makes no file; the first line does.
    EXPECT_FALSE(fs::exists(path("service_rCURRENT.log")));
    ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 14, 3, 7), "first\n"));
    ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 14, 3, 8), "second\n"));
    // Read while the set is still open: a line must be in the file when `write` returns, not held
    // in a buffer.
    EXPECT_EQ(read_file(path("service_rCURRENT.log")), "first\nsecond\n");
    struct stat st {};
    ASSERT_EQ(::stat(path("service_rCURRENT.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  ::umask(old_mask);
  EXPECT_EQ(names(), std::vector<std::string>{"service_rCURRENT.log"});
}

TEST_F(LogFilesTest, PreviousCurrentFileMovesToItsCreationTime) {
  write_file(path("service_rCURRENT.log"), "previous run\n");
  // Must be read before the write, which moves this file away and puts a new one under the same
  // name.
  const TimePoint created = file_creation_time(path("service_rCURRENT.log"));
  // Creation time as the file system has it, within reason of the system clock.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created), std::chrono::minutes(5));

  LogFileSet files(dir_, "service");
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "previous run\n");  // untouched until a line
  ASSERT_TRUE(files.write(std::chrono::system_clock::now(), "this run\n"));
  const std::string rotated = rotated_base_name("service", created) + ".log";
  EXPECT_EQ(read_file(path(rotated)), "previous run\n");
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "this run\n");
}

TEST_F(LogFilesTest, RunsWithinOneSecondGetRestartNumbers) {
  // The previous run's current file and two earlier runs of the same second.
  write_file(path("service_rCURRENT.log"), "third run\n");
  // The rotated name comes from the creation time of the current file, so the two files written
  // next are sure to clash with it, whatever second the test runs in.
  const std::string base = rotated_base_name("service", file_creation_time(path("service_rCURRENT.log")));
  write_file(path(base + ".log"), "first run\n");
  write_file(path(base + ".restart-0000.log"), "second run\n");

  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(std::chrono::system_clock::now(), "fourth run\n"));
  EXPECT_EQ(read_file(path(base + ".log")), "first run\n");
  EXPECT_EQ(read_file(path(base + ".restart-0000.log")), "second run\n");
  // The plain name and 0000 are taken, so the moved file gets 0001 and the earlier runs keep their
  // contents.
  EXPECT_EQ(read_file(path(base + ".restart-0001.log")), "third run\n");
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "fourth run\n");
}

TEST_F(LogFilesTest, RotatesAtTheFirstLineOfANewLocalDay) {
  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "morning\n"));
  // The last microsecond of the day still goes into the same file; the next line, one microsecond
  // after midnight, starts a new one.
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 23, 59, 59, 999999), "before midnight\n"));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 2, 0, 0, 0, 1), "after midnight\n"));
  // Nothing for two days: one rotation at the next line.
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 4, 10, 0, 0), "two days later\n"));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 4, 23, 0, 0), "same day\n"));
  // Rotation starts a clean-up in the background; it must be over before the directory is listed.
  files.wait_idle();

  // A rotated file is named after the time of its own first line, not the time of the rotation:
  // the first one says 09-00-00 though it was moved at midnight.
  EXPECT_EQ(names(), (std::vector<std::string>{"service_r2024-05-01_09-00-00.log",
                                               "service_r2024-05-02_00-00-00.log", "service_rCURRENT.log"}));
  EXPECT_EQ(read_file(path("service_r2024-05-01_09-00-00.log")), "morning\nbefore midnight\n");
  EXPECT_EQ(read_file(path("service_r2024-05-02_00-00-00.log")), "after midnight\n");
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "two days later\nsame day\n");
}

// A different day is enough to rotate; it need not be a later one.
TEST_F(LogFilesTest, ClockSetBackToAnEarlierDayAlsoRotates) {
  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 2, 9, 0, 0), "a\n"));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "b\n"));
  EXPECT_EQ(read_file(path("service_r2024-05-02_09-00-00.log")), "a\n");
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "b\n");
}

// The zero in front keeps the names in date order when they are sorted as text.
std::string rotated_name_for_day(int day) {
  return "service_r2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "_12-00-00.log";
}

TEST_F(LogFilesTest, FirstOpenKeepsTheNewest31RotatedFiles) {
  for (int day = 1; day <= 33; ++day) write_file(path(rotated_name_for_day(day)), "old");
  // Near misses that the clean-up must leave alone: another program's file, names without a time
  // stamp after "_r", and a different extension. All would be easy to delete by mistake with a
  // looser match.
  const std::vector<std::string> unrelated = {"notes.log", "other_r2020-01-01_00-00-00.log", "service_r.log",
                                              "service_rx2020.log", "service_r2020-01-01.txt"};
  for (const auto& n : unrelated) write_file(path(n), "keep");

  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "line\n"));
  // The first clean-up runs on the writing thread: done when the write returns.
  for (int day = 1; day <= 2; ++day) EXPECT_FALSE(fs::exists(path(rotated_name_for_day(day)))) << day;
  // Of 33 files the newest 31 stay, so days 1 and 2 go. The current file is not counted.
  for (int day = 3; day <= 33; ++day) EXPECT_TRUE(fs::exists(path(rotated_name_for_day(day)))) << day;
  for (const auto& n : unrelated) EXPECT_TRUE(fs::exists(path(n))) << n;
  EXPECT_TRUE(fs::exists(path("service_rCURRENT.log")));
}

TEST_F(LogFilesTest, RotationWith31FilesDeletesTheOldest) {
  for (int day = 1; day <= 31; ++day) write_file(path(rotated_name_for_day(day)), "old");
  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "day one\n"));
  // 31 files are exactly the limit, and with no earlier current file to move, the first open adds
  // none.
  EXPECT_TRUE(fs::exists(path(rotated_name_for_day(1))));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 2, 9, 0, 0), "day two\n"));
  files.wait_idle();  // this clean-up ran on the background thread
  // Moving the file of May 1 makes 32 rotated files, so the oldest goes.
  EXPECT_FALSE(fs::exists(path(rotated_name_for_day(1))));
  EXPECT_TRUE(fs::exists(path(rotated_name_for_day(2))));
  EXPECT_TRUE(fs::exists(path("service_r2024-05-01_09-00-00.log")));
}

TEST_F(LogFilesTest, AfterShutdownCleanUpRunsOnTheWritingThread) {
  for (int day = 1; day <= 31; ++day) write_file(path(rotated_name_for_day(day)), "old");
  LogFileSet files(dir_, "service");
  files.shutdown();  // never opened yet: changes nothing
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "day one\n"));
  files.shutdown();
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 2, 9, 0, 0), "day two\n"));
  // There is no `wait_idle` here on purpose: after `shutdown` the clean-up must be done when
  // `write` returns.
  EXPECT_FALSE(fs::exists(path(rotated_name_for_day(1))));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 3, 9, 0, 0), "day three\n"));
  // The second rotation after the shutdown must clean up too: the file of May 2 makes 32 again,
  // and day 2 is now the oldest.
  EXPECT_FALSE(fs::exists(path(rotated_name_for_day(2))));
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "day three\n");
}

TEST_F(LogFilesTest, FailedLineIsLostAndTheNextOneTriesAgain) {
  LogFileSet files(dir_, "service");
  // The directory goes after the object is made but before its first line, so opening the file
  // fails. The write does not create the directory again.
  fs::remove_all(dir_);
  const auto failed = files.write(at_local_time(2024, 5, 1, 9, 0, 0), "lost\n");
  ASSERT_FALSE(failed);
  // The error must name the file, so that whoever reads it knows what could not be opened.
  EXPECT_NE(failed.error().message.find("service_rCURRENT.log"), std::string::npos) << failed.error().message;
  fs::create_directories(dir_);
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 1), "kept\n"));
  // Only the second line is there: a failed line is not kept for a later attempt.
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "kept\n");
}

TEST_F(LogFilesTest, CurrentFileRemovedBehindOurBackIsRecreatedAtRotation) {
  LogFileSet files(dir_, "service");
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 1, 9, 0, 0), "a\n"));
  // The set still has the file open, so the removal is not noticed until rotation, when there is
  // nothing left to rename. That must not make the write fail.
  fs::remove(path("service_rCURRENT.log"));
  ASSERT_TRUE(files.write(at_local_time(2024, 5, 2, 9, 0, 0), "b\n"));
  EXPECT_EQ(read_file(path("service_rCURRENT.log")), "b\n");
}

TEST_F(LogFilesTest, CleanUpStopsAtTheFirstFailedDeletion) {
  write_file(path(rotated_name_for_day(1)), "old");
  write_file(path(rotated_name_for_day(3)), "new");
  // A directory under a rotated file's name cannot be unlinked.
  fs::create_directories(path(rotated_name_for_day(2)));
  // With a limit of 1 only day 3 may stay. The surplus is deleted from newest to oldest, so day 2
  // fails first and day 1, though older, is still there afterwards.
  const auto r = clean_up_rotated_files(dir_, "service", 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(rotated_name_for_day(2)), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::exists(path(rotated_name_for_day(1))));
  EXPECT_TRUE(fs::exists(path(rotated_name_for_day(3))));
  // A directory that cannot be listed is an error, not an empty result.
  EXPECT_FALSE(clean_up_rotated_files(dir_ + "/missing", "service"));
}

}  // namespace
