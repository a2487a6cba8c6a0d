/*
 * Checks how the paths of config files, logs and the IPC socket are built from HOME and the app
 * name, and what ipc_socket_path does to its directory on disk. set_app_name changes state that
 * outlives the call and that later path calls read, so a test that depends on a certain name sets
 * it first, after making its TempHome. The expected strings follow the macOS Library layout. The
 * IPC tests use real stat, chmod and symlink calls, because there the result is a file mode and
 * not just a string.
 */
#include "kvt_common/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.hpp"

namespace cfg = kvt_common::config;

TEST(PathsTest, DefaultNamesUnderHome) {
  kvt_test::TempHome home;
  cfg::set_app_name("Tovarind");
  const std::string& h = home.path();
  EXPECT_EQ(cfg::config_file_path(""), h + "/Library/Preferences/com.zelwick.Tovarind/Tovarind.toml");
  // The suffix goes between the app name and ".toml", with no separator added, and leaves the
  // directory unchanged.
  EXPECT_EQ(cfg::config_file_path("2"), h + "/Library/Preferences/com.zelwick.Tovarind/Tovarind2.toml");
  EXPECT_EQ(cfg::config_file_path("_local"),
            h + "/Library/Preferences/com.zelwick.Tovarind/Tovarind_local.toml");
  EXPECT_EQ(cfg::config_file_path("_hwcodec"),
            h + "/Library/Preferences/com.zelwick.Tovarind/Tovarind_hwcodec.toml");
  EXPECT_EQ(cfg::log_dir(), h + "/Library/Logs/Tovarind");
}

TEST(PathsTest, AppNameWithSpacesKeepsThemOutsideTheBundleId) {
  kvt_test::TempHome home;
  cfg::set_app_name("My App");
  // Only the bundle id has its space turned into a hyphen; the file name and the log directory
  // keep it.
  EXPECT_EQ(cfg::project_dirs("com.zelwick", "My App")->bundle_id, "com.zelwick.My-App");
  EXPECT_EQ(cfg::config_file_path(""), home.path() + "/Library/Preferences/com.zelwick.My-App/My App.toml");
  EXPECT_EQ(cfg::log_dir(), home.path() + "/Library/Logs/My App");
}

TEST(PathsTest, AppNameWithDotAppendsTomlToTheWholeName) {
  kvt_test::TempHome home;
  cfg::set_app_name("my.app");
  EXPECT_EQ(cfg::config_file_path(""), home.path() + "/Library/Preferences/com.zelwick.my.app/my.app.toml");
  // Treating ".app" as an extension to replace would give "my.toml" here and lose part of the
  // name.
  EXPECT_EQ(cfg::config_file_path("2"), home.path() + "/Library/Preferences/com.zelwick.my.app/my.app2.toml");
}

TEST(PathsTest, WithTomlExtension) {
  // A leading dot does not count as an extension, and ".." names no file, so it comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"a/Tovarind", "a/Tovarind.toml"}, {"a/my.app", "a/my.app.toml"},
      {"a/.hidden", "a/.hidden.toml"},   {"a/..", "a/.."},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cfg::with_toml_extension(in), out) << in;
}

TEST(PathsTest, HomeContainingApplicationSupportLosesItToo) {
  kvt_test::TempHome home;
  std::string odd = home.path() + "/Application Support/u";
  ::setenv("HOME", odd.c_str(), 1);
  cfg::set_app_name("Tovarind");
  // The "Application Support" inside HOME comes out as "Preferences" as well, so the rewrite acts
  // on the whole path, not only on the part below HOME.
  EXPECT_EQ(cfg::config_dir_path("x"),
            home.path() + "/Preferences/u/Library/Preferences/com.zelwick.Tovarind/x");
}

TEST(PathsTest, EmptyHomeFallsBackToPasswordDatabase) {
  kvt_test::TempHome home;
  ::setenv("HOME", "", 1);
  auto h = cfg::home_dir();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->empty());
  ::unsetenv("HOME");
  // An empty and an unset HOME must lead to the same directory.
  EXPECT_EQ(cfg::home_dir(), h);
}

TEST(PathsTest, PathJoinRules) {
  EXPECT_EQ(cfg::path_join("a", "b"), "a/b");
  EXPECT_EQ(cfg::path_join("a/", "b"), "a/b");
  EXPECT_EQ(cfg::path_join("", "b"), "b");
  // An absolute second part replaces the first one entirely.
  EXPECT_EQ(cfg::path_join("a", "/b"), "/b");
  EXPECT_EQ(cfg::path_join("a", ""), "a/");
}

TEST(PathsTest, IpcSocketPathCreatesDirectoryAndRestoresItsMode) {
  kvt_test::TempHome home;
  EXPECT_EQ(cfg::ipc_socket_path("_service"), home.ipc_dir() + "/ipc_service");
  struct stat st {};
  ASSERT_EQ(::stat(home.ipc_dir().c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. The
  // mode must be 0777 whatever the umask; mkdir alone under a umask of 022 would leave 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // Narrows the directory by hand, so that the next call has something to restore.
  ASSERT_EQ(::chmod(home.ipc_dir().c_str(), 0700), 0);
  EXPECT_EQ(cfg::ipc_socket_path(""), home.ipc_dir() + "/ipc");
  ASSERT_EQ(::stat(home.ipc_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(PathsTest, EmptyAppNameNeverTouchesTmp) {
  kvt_test::TempHome home;
  struct stat before {};
  ASSERT_EQ(::stat("/tmp", &before), 0);
  cfg::set_app_name("");
  // With no app name the socket's directory is /tmp itself. Setting that to 0777 would strip its
  // sticky bit, so its mode is compared before and after.
  EXPECT_EQ(cfg::ipc_socket_path("_service"), "/tmp/ipc_service");
  struct stat after {};
  ASSERT_EQ(::stat("/tmp", &after), 0);
  EXPECT_EQ(before.st_mode, after.st_mode);
}

TEST(PathsTest, AppNamesNamingTmpOrRootNeverChangeTheirMode) {
  kvt_test::TempHome home;
  struct stat tmp_before {}, root_before {};
  ASSERT_EQ(::stat("/tmp", &tmp_before), 0);
  ASSERT_EQ(::stat("/", &root_before), 0);
  const std::pair<const char*, const char*> cases[] = {
      {".", "/tmp/./ipc_service"},
      {"..", "/tmp/../ipc_service"},
  };
  // "." leads to /tmp and ".." to the root directory, so a check that only compared path text with
  // "/tmp" would miss both.
  for (auto [name, path] : cases) {
    SCOPED_TRACE(name);
    cfg::set_app_name(name);
    EXPECT_EQ(cfg::ipc_socket_path("_service"), path);
    struct stat tmp_after {}, root_after {};
    ASSERT_EQ(::stat("/tmp", &tmp_after), 0);
    ASSERT_EQ(::stat("/", &root_after), 0);
    EXPECT_EQ(tmp_after.st_mode, tmp_before.st_mode);
    EXPECT_EQ(root_after.st_mode, root_before.st_mode);
  }
}

TEST(PathsTest, IpcDirectoryThatIsNotARealDirectoryIsLeftAlone) {
  kvt_test::TempHome home;
  const std::string target = home.path() + "/elsewhere";
  struct Case {
    const char* what;
    bool link;  // a link to a directory, or else a plain file
  };
  for (const Case c : {Case{"link to a directory", true}, Case{"plain file", false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home.ipc_dir());
    // Removing the link does not remove what it points to, so the target needs its own removal
    // before mkdir can succeed again.
    std::filesystem::remove_all(target);
    if (c.link) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      ASSERT_EQ(::symlink(target.c_str(), home.ipc_dir().c_str()), 0);
    } else {
      kvt_test::write_file(home.ipc_dir(), "x");
      ASSERT_EQ(::chmod(home.ipc_dir().c_str(), 0600), 0);
    }
    cfg::ipc_socket_path("_service");
    struct stat st {};
    // stat follows links, so in the link case this reads the target's mode, which a chmod through
    // the link would have changed from 0700.
    ASSERT_EQ(::stat(c.link ? target.c_str() : home.ipc_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.link ? 0700u : 0600u);
  }
  std::filesystem::remove_all(home.ipc_dir());
}

TEST(PathsTest, IpcDirectoryModeIsRestoredEvenWhenItCannotBeRead) {
  kvt_test::TempHome home;
  cfg::ipc_socket_path("_service");
  // 0300 allows writing and searching but not reading, so an ordinary user cannot open the
  // directory for reading. Restoring the mode must not depend on such an open.
  ASSERT_EQ(::chmod(home.ipc_dir().c_str(), 0300), 0);
  cfg::ipc_socket_path("_service");
  struct stat st {};
  ASSERT_EQ(::stat(home.ipc_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}
