// Records whose files exist but cannot be read: the defaults answer each use, nothing is kept or
// stored over the file, and the next use reads the file again.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "support/capture_log.hpp"

namespace cfg = kvt_common::config;
namespace fs = std::filesystem;
using config_test::config_target;
using config_test::file_of;
using kvt_test::capture_logs;

namespace {

// Something that stands at a record's path and cannot be read as its text, for root as well.
struct Obstacle {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* message;  // of the load's error
};

const Obstacle obstacles[] = {
    {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "Failed to read configuration file"},
    {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
     "Failed to read configuration file"},
    {"a directory", [](const std::string& p) { fs::create_directory(p); },
     "Failed to read configuration file"},
    {"a sparse file over the limit",
     [](const std::string& p) {
       const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cfg::max_config_file_size) + 1), 0);
       ::close(fd);
     },
     "Failed to read configuration file"},
    {"a link to itself", [](const std::string& p) { fs::create_symlink(p, p); },
     "Failed to load configuration file"},
};

// The kind of thing at `path` (a FIFO stays a FIFO), without following a link.
fs::file_type kind_of(const std::string& path) { return fs::symlink_status(path).type(); }

// Moves the good file at `path` aside and puts the obstacle there; `restore` puts it back.
struct Displaced {
  std::string path;
  std::string aside;
  Displaced(const std::string& p, const Obstacle& o) : path(p), aside(p + ".aside") {
    fs::rename(path, aside);
    o.make(path);
  }
  void restore() {
    fs::remove_all(path);
    fs::rename(aside, path);
  }
};

std::string load_line(std::string_view suffix, const std::string& message) {
  return "Failed to load config '" + file_of(suffix) + "': " + message;
}

// The main record wants an id: pin the address it is made from, so that a build that wrongly
// generates one does so on every machine.
struct PinnedAddress {
  PinnedAddress() {
    kvt_common::platform::set_hardware_address_source([] {
      return std::optional<std::vector<kvt_common::platform::HardwareAddress>>(
          {{0x02, 0x00, 0x01, 0x02, 0x03, 0x04}});
    });
  }
  ~PinnedAddress() { kvt_common::platform::set_hardware_address_source({}); }
};

}  // namespace

TEST(ConfigUnreadableTest, SettingsAnswerDefaultsAreNotStoredAndAreReadAgain) {
  for (const Obstacle& o : obstacles) {
    SCOPED_TRACE(o.name);
    kvt_test::TempHome home;
    cfg::set_option("kept", "1");
    cfg::set_unlock_pin("2468");
    const std::string path = file_of("2");
    const std::string good = kvt_test::read_file(path);
    cfg::forget_records_for_testing();
    Displaced displaced(path, o);
    const fs::file_type kind = kind_of(path);
    auto& logs = capture_logs();
    logs.clear();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cfg::get_option("kept"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "the read waited or read on";
    cfg::set_option("kept", "2");  // on the defaults this use answered with
    cfg::set_unlock_pin("1357");
    EXPECT_EQ(cfg::get_unlock_pin(), "");  // read again: still defaults, the PIN set was not kept
    EXPECT_EQ(kind_of(path), kind) << "the file was replaced";
    EXPECT_EQ(logs.messages_of(config_target),
              (std::vector<std::string>{
                  load_line("2", o.message), load_line("2", o.message),
                  "Failed to store 2 config: " + std::string(o.message),
                  load_line("2", o.message),
                  "Failed to store 2 config: " + std::string(o.message),
                  load_line("2", o.message)}));

    // Once the file can be read, the next use reads it, and stores keep what it holds.
    displaced.restore();
    EXPECT_EQ(cfg::get_option("kept"), "1");
    EXPECT_EQ(cfg::get_unlock_pin(), "2468");
    cfg::set_option("more", "x");
    cfg::forget_records_for_testing();
    EXPECT_EQ(cfg::get_option("kept"), "1");
    EXPECT_EQ(cfg::get_option("more"), "x");
    EXPECT_EQ(cfg::get_unlock_pin(), "2468");
  }
}

TEST(ConfigUnreadableTest, MainRecordGeneratesAndStoresNothingAndKeyPairIsNotMade) {
  PinnedAddress pinned;
  for (const Obstacle& o : obstacles) {
    SCOPED_TRACE(o.name);
    kvt_test::TempHome home;
    cfg::set_permanent_password("secret1");
    cfg::set_salt("abcdef");
    const cfg::KeyPair pair = cfg::get_key_pair();
    const std::string path = file_of("");
    // The pair is stored by a thread of its own.
    for (int i = 0; i < 500 && cfg::load_config().key_pair != pair; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cfg::load_config().key_pair, pair);
    cfg::forget_records_for_testing();
    Displaced displaced(path, o);
    const fs::file_type kind = kind_of(path);
    auto& logs = capture_logs();
    logs.clear();

    EXPECT_EQ(cfg::get_permanent_password(), "");
    EXPECT_EQ(cfg::get_key_pair(), cfg::KeyPair{}) << "a new pair was made";
    EXPECT_EQ(kind_of(path), kind) << "the file was replaced";
    EXPECT_EQ(logs.messages_of(config_target),
              (std::vector<std::string>{load_line("", o.message), load_line("", o.message)}))
        << "an id was generated or a store tried";

    displaced.restore();
    EXPECT_EQ(cfg::get_permanent_password(), "secret1");
    EXPECT_EQ(cfg::get_salt(), "abcdef");
    EXPECT_EQ(cfg::get_key_pair(), pair);
  }
}

// Out of descriptors: the read fails as an open error, and the defaults it gives are not kept.
TEST(ConfigUnreadableTest, DescriptorShortageGivesDefaultsForThatUseOnly) {
  kvt_test::TempHome home;
  cfg::set_option("kept", "1");
  cfg::forget_records_for_testing();
  const std::string before = kvt_test::read_file(file_of("2"));
  auto& logs = capture_logs();
  logs.clear();

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  {
    // A limit just above the descriptors open now, then every free one taken.
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    EXPECT_EQ(cfg::get_option("kept"), "");
    cfg::set_option("kept", "2");
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  EXPECT_EQ(kvt_test::read_file(file_of("2")), before);
  EXPECT_EQ(logs.messages_of(config_target),
            (std::vector<std::string>{
                load_line("2", "Failed to load configuration file"),
                load_line("2", "Failed to load configuration file"),
                "Failed to store 2 config: Failed to load configuration file"}));
  EXPECT_EQ(cfg::get_option("kept"), "1");
  cfg::set_option("kept", "3");
  cfg::forget_records_for_testing();
  EXPECT_EQ(cfg::get_option("kept"), "3");
}
