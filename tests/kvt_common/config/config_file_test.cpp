#include "kvt_common/config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "config_test_util.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/platform/file_sync.hpp"
#include "support/capture_log.hpp"

namespace cfg = kvt_common::config;
using config_test::config_target;
using config_test::file_of;
using kvt_test::capture_logs;

namespace {

// The text is captured by value, so the writer does not depend on the argument's lifetime and can
// be called repeatedly.
cfg::TomlWriter text_writer(std::string text) {
  return [text] { return std::optional<std::string>(text); };
}

// Nullopt is how a writer signals that serialising failed; the store then reports
// `SerializeTomlError`.
cfg::TomlWriter failing_writer() {
  return [] { return std::optional<std::string>(); };
}

std::string own_temp_name(const std::string& path, const std::string& stamp) {
  return cfg::detail::temporary_path(path, stamp);
}

}  // namespace

TEST(ConfigFileTest, StoredFileHasMode0600WhateverTheUmaskAndNoTemporaryFileRemains) {
  // Mask 0 would leave a file created with default permissions open to everyone and 022 would
  // leave it readable by others, so 0600 in both cases shows that the mode does not come from the
  // umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    kvt_test::TempHome home;
    // The umask belongs to the whole process, so it is put back right after the store, before the
    // checks and later tests can be affected.
    mode_t old = ::umask(mask);
    cfg::store_config_file("_x", text_writer("a = 1\n"));
    ::umask(old);
    std::string path = file_of("_x");
    EXPECT_EQ(kvt_test::read_file(path), "a = 1\n") << "umask " << mask;
    EXPECT_EQ(config_test::mode_of(path), 0600u) << "umask " << mask;
    // A single entry means the temporary file was renamed rather than copied and left behind.
    EXPECT_EQ(config_test::config_dir_entries(), std::vector<std::string>{cfg::app_name() + "_x.toml"});
  }
}

TEST(ConfigFileTest, TemporaryNameReplacesTheExtensionWithPidThreadAndStamp) {
  std::string own = std::to_string(::getpid()) + "_ThreadId(" +
                    std::to_string(cfg::detail::current_thread_number()) + ")_77";
  // Only the last extension is cut, so `my.app2.toml` keeps `my.app2`. A leading dot does not
  // start an extension, which is why `.hidden` stays whole.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/Tovarind.toml", "/d/Tovarind." + own},
      {"/d/my.app2.toml", "/d/my.app2." + own},
      {"/d/plain", "/d/plain." + own},
      {"/d/.hidden", "/d/.hidden." + own},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(own_temp_name(path, "77"), expected) << path;

  // Each thread has its own number, so concurrent writers never pick the same name.
  std::uint64_t here = cfg::detail::current_thread_number();
  std::uint64_t there = 0;
  // Joining before the comparison makes the other thread's write to `there` complete and visible
  // here.
  std::thread([&] { there = cfg::detail::current_thread_number(); }).join();
  EXPECT_NE(here, there);
  // The number must also be stable within a thread: asking again gives the same value.
  EXPECT_EQ(cfg::detail::current_thread_number(), here);
}

TEST(ConfigFileTest, OccupiedTemporaryNamesAreSkipped) {
  kvt_test::TempHome home;
  std::string path = file_of("_x");
  cfg::store_config_file("_x", text_writer("old = 1\n"));

  // A clock before the epoch: attempts are counted, and the first two names are taken.
  cfg::detail::set_stamp_source([] { return std::optional<unsigned __int128>(); });
  // Both files hold recognisable text, so the checks below can tell that an occupied name was
  // passed over and not truncated or renamed onto the target.
  kvt_test::write_file(own_temp_name(path, "1"), "first");
  kvt_test::write_file(own_temp_name(path, "2"), "second");
  ASSERT_TRUE(cfg::write_config_file(path, text_writer("new = 2\n")));
  EXPECT_EQ(kvt_test::read_file(path), "new = 2\n");
  EXPECT_EQ(kvt_test::read_file(own_temp_name(path, "1")), "first");
  EXPECT_EQ(kvt_test::read_file(own_temp_name(path, "2")), "second");

  // The same with stamps: a repeated stamp that is taken is followed by a new one.
  std::vector<unsigned __int128> stamps = {5, 5, 6};
  std::size_t next = 0;
  // `at` throws if more stamps are drawn than listed, so an endless retry cannot go unnoticed.
  cfg::detail::set_stamp_source([&] { return std::optional<unsigned __int128>(stamps.at(next++)); });
  kvt_test::write_file(own_temp_name(path, "5"), "taken");
  ASSERT_TRUE(cfg::write_config_file(path, text_writer("newer = 3\n")));
  // Stamp 5 is taken, the repeated 5 is still taken and 6 is free: three draws for one write.
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(kvt_test::read_file(path), "newer = 3\n");
  EXPECT_FALSE(config_test::exists(own_temp_name(path, "6")));
  // The lambda refers to the locals `stamps` and `next`, so it has to be removed before they go
  // out of scope.
  cfg::detail::set_stamp_source({});
}

TEST(ConfigFileTest, ErrorMessages) {
  using K = cfg::ConfigFileErrorKind;
  // The detail "x" must not show up in the message. `BadConfigDirectory` is the exception: its
  // detail follows the colon.
  const std::pair<cfg::ConfigFileError, const char*> cases[] = {
      {{K::BadTomlData, "x"}, "Bad TOML data"},
      {{K::DirectoryCreationFailed, "x"}, "Failed to create directory"},
      {{K::GeneralLoadError, "x"}, "Failed to load configuration file"},
      {{K::BadConfigDirectory, "\"\" is a root or prefix"},
       "Bad configuration directory: \"\" is a root or prefix"},
      {{K::SerializeTomlError, "x"}, "Failed to serialize configuration data into TOML"},
      {{K::WriteConfigurationFileError, "x"}, "Failed to write configuration file"},
      {{K::ReadConfigurationFileError, "x"}, "Failed to read configuration file"},
      {{K::OpenConfigurationFileError, "x"}, "Failed to open configuration file"},
      {{K::SetPermissionsFileError, "x"}, "Failed to set configuration file permissions"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
}

TEST(ConfigFileTest, PathsWithoutParentAreRejectedBeforeAnythingIsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Bad configuration directory: \"\" is a root or prefix"},
      {"/", "Bad configuration directory: \"/\" is a root or prefix"},
  };
  for (const auto& [path, message] : cases) {
    bool called = false;
    // The flag reveals whether the writer ran; the path has to be rejected before any text is
    // produced.
    auto r = cfg::write_config_file(path, [&] {
      called = true;
      return std::optional<std::string>("a = 1\n");
    });
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, cfg::ConfigFileErrorKind::BadConfigDirectory);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_FALSE(called);
  }
}

TEST(ConfigFileTest, FailedStoreKeepsTheOldFileAndLogsOneLine) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  // An empty suffix selects the main configuration file.
  std::string path = file_of("");
  cfg::store_config_file("", text_writer("kept = true\n"));
  // Drops what the successful store may have logged, so the comparison below sees the failing
  // store alone.
  logs.clear();

  cfg::store_config_file("", failing_writer());
  EXPECT_EQ(kvt_test::read_file(path), "kept = true\n");
  // The two blanks in "store  config" are intended: the empty suffix stands between them.
  EXPECT_EQ(logs.messages_of(config_target),
            std::vector<std::string>{
                "Failed to store  config: Failed to serialize configuration data into TOML"});
  EXPECT_EQ(config_test::config_dir_entries().size(), 1u);
}

TEST(ConfigFileTest, DirectoryThatCannotBeCreated) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  // A plain file stands where the configuration directory's parent should be.
  std::string prefs = home.path() + "/Library/Preferences";
  // A directory cannot be created beneath a plain file, so the store fails before it has anywhere
  // to put a temporary file.
  kvt_test::write_file(prefs, "not a directory");
  cfg::store_config_file("2", text_writer("a = 1\n"));
  EXPECT_EQ(logs.messages_of(config_target),
            std::vector<std::string>{"Failed to store 2 config: Failed to create directory"});
  EXPECT_EQ(kvt_test::read_file(prefs), "not a directory");
}

TEST(ConfigFileTest, RenameOntoADirectoryFailsAsAWriteError) {
  kvt_test::TempHome home;
  std::string path = file_of("_x");
  // The target itself is a non-empty directory, which a rename of a plain file cannot replace. The
  // temporary file can still be written, so the failure comes at the last step.
  std::filesystem::create_directories(path + "/inside");
  auto r = cfg::write_config_file(path, text_writer("a = 1\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, cfg::ConfigFileErrorKind::WriteConfigurationFileError);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

TEST(ConfigFileTest, StringForms) {
  // Text with a line break becomes a `'''` block. TOML drops the break right after the opening
  // quotes, so text that itself starts with one shows two. Literal blocks have no escapes, so text
  // containing `'''`, ending in a quote or holding a carriage return falls back to `"""`. The
  // explicit length 5 keeps the embedded NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"two\nlines", "'''\ntwo\nlines'''"},
      {"\nleading break", "'''\n\nleading break'''"},
      {"has '''\nin it", "\"\"\"\nhas '''\nin it\"\"\""},
      {"ends with\nquote'", "\"\"\"\nends with\nquote'\"\"\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(cfg::toml_string(text), form) << text;
  // TOML must be valid UTF-8 and 0xFF never occurs in it, so there is no form to return.
  EXPECT_EQ(cfg::toml_string("bad \xFF byte"), std::nullopt);

  // Letters, digits, `_` and `-` may stand bare. A dot must be quoted or it would split the key
  // into nested tables, and an empty key needs its quotes to exist.
  const std::pair<std::string, std::string> keys[] = {
      {"allow-websocket", "allow-websocket"}, {"view_only", "view_only"},
      {"a b", "\"a b\""},                     {"dot.key", "\"dot.key\""},
      {"", "\"\""},                           {"ü", "\"ü\""},
  };
  for (const auto& [key, form] : keys) EXPECT_EQ(cfg::toml_key(key), form) << key;
}

TEST(ConfigFileTest, PrettyDocumentLayout) {
  cfg::TomlText doc;
  doc.string("name", "x")
      .integer("n", -5)
      .boolean("flag", true)
      .integer_array("size", {1, 2})
      .string_array("fav", {})
      .integer_arrays("pair", {{1, 2}, {}})
      .bool_table("flags", {{"k", false}});
  // Elements take one line each with a trailing comma and four blanks per level, while empty
  // arrays stay `[]`. The table comes last because plain keys after a header would belong to that
  // table.
  EXPECT_EQ(doc.finish(),
            "name = \"x\"\n"
            "n = -5\n"
            "flag = true\n"
            "size = [\n    1,\n    2,\n]\n"
            "fav = []\n"
            "pair = [\n    [\n        1,\n        2,\n    ],\n    [],\n]\n"
            "\n[flags]\n"
            "k = false\n");
}

TEST(ConfigFileTest, WrittenTextsReadBackWithTomllib) {
  kvt_test::TempHome home;
  cfg::TomlText doc;
  // Length 12 covers the whole control-character text: five characters of "ctrl ", then 0x01, a
  // blank, 0x7F, a tab and "tab". The three strings after `table("t")` land inside that table.
  doc.string("a", "say \"hi\" \\ bye")
      .string("b", "two\nlines\n")
      .string("c", "has '''\nin it")
      .string("d", "ends with\nquote'")
      .string("e", std::string("ctrl \x01 \x7f\ttab", 12))
      .string("f", "cr\r\nlf")
      .string("g", "ünï 日本")
      .string_array("h", {"x", "y\nz"})
      .integer_arrays("i", {{0, 255}, {}})
      .table("t")
      .string("a b", "1")
      .string("", "empty key")
      .string("dot.key", "2");
  std::string path = home.path() + "/doc.toml";
  ASSERT_TRUE(cfg::write_config_file(path, [&] { return doc.finish(); }));
  EXPECT_EQ(config_test::tomllib_compare(
                path,
                R"({"a":"say \"hi\" \\ bye","b":"two\nlines\n","c":"has '''\nin it",)"
                R"("d":"ends with\nquote'","e":"ctrl \u0001 \u007f\ttab","f":"cr\r\nlf",)"
                R"("g":"ünï 日本","h":["x","y\nz"],"i":[[0,255],[]],)"
                R"("t":{"a b":"1","":"empty key","dot.key":"2"}})"),
            "same");
}

namespace {

// What a flush saw: the file or directory it was given, and the text of the target then.
struct Flush {
  std::string path;
  std::string target_text;
};

std::string path_of_fd(int fd) {
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// Replaces the platform flush for one test; `fail` gives the errno for the n-th flush (0 lets it
// succeed).
class RecordedFlushes {
 public:
  RecordedFlushes(std::string target, std::function<int(std::size_t)> fail = {}) {
    replaced_ = kvt_common::platform::set_sync_to_storage([this, target, fail](int fd) {
      flushes.push_back({path_of_fd(fd), kvt_test::read_file(target)});
      return fail ? fail(flushes.size() - 1) : 0;
    });
  }
  ~RecordedFlushes() { kvt_common::platform::set_sync_to_storage(std::move(replaced_)); }
  std::vector<Flush> flushes;

 private:
  kvt_common::platform::SyncToStorage replaced_;
};

}  // namespace

TEST(ConfigFileTest, StoreFlushesTheNewFileBeforeTheRenameAndTheDirectoryAfterIt) {
  kvt_test::TempHome home;
  const std::string path = file_of("2");
  cfg::store_config_file("2", text_writer("old = 1\n"));
  RecordedFlushes recorded(path);
  cfg::store_config_file("2", text_writer("new = 2\n"));

  ASSERT_EQ(recorded.flushes.size(), 2u);
  const Flush& file = recorded.flushes[0];
  EXPECT_NE(file.path, path);
  const std::string dir_path = std::filesystem::path(path).parent_path().string();
  EXPECT_EQ(std::filesystem::path(file.path).parent_path(), dir_path);
  EXPECT_EQ(file.target_text, "old = 1\n") << "the file was flushed after the rename";
  const Flush& dir = recorded.flushes[1];
  EXPECT_EQ(dir.path, dir_path);
  EXPECT_EQ(dir.target_text, "new = 2\n") << "the directory was flushed before the rename";
  EXPECT_EQ(kvt_test::read_file(path), "new = 2\n");
}

TEST(ConfigFileTest, FailedFlushes) {
  struct Case {
    const char* name;
    std::size_t failing;  // which flush fails: 0 the file, 1 the directory
    int error;
    bool stored;
    const char* text_after;
  };
  const Case cases[] = {
      {"the file cannot be flushed: the old file stays", 0, EIO, false, "old = 1\n"},
      {"the directory cannot be flushed: the new file is in place", 1, EIO, false, "new = 2\n"},
      {"a file system that cannot flush directories", 1, EINVAL, true, "new = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    const std::string path = file_of("_x");
    ASSERT_TRUE(cfg::write_config_file(path, text_writer("old = 1\n")));
    RecordedFlushes recorded(path, [&](std::size_t n) { return n == c.failing ? c.error : 0; });
    auto r = cfg::write_config_file(path, text_writer("new = 2\n"));
    EXPECT_EQ(static_cast<bool>(r), c.stored);
    if (!r) {
      EXPECT_EQ(r.error().kind, cfg::ConfigFileErrorKind::WriteConfigurationFileError);
      EXPECT_EQ(r.error().os_code, c.error);
    }
    EXPECT_EQ(kvt_test::read_file(path), c.text_after);
  }
}
