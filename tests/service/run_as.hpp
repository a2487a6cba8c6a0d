// Running the service and its client as an unprivileged user from a test. Root is exempt from
// file permissions and process limits, so a test run as root starts them as "nobody"; everything
// that talks to the service runs as the same user, since the service admits only peers whose
// program it can read, and root's it cannot.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/service_process.hpp"
#include "support/test_env.hpp"

namespace service_test {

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
inline int run_as(const RunAs& as, const std::vector<std::string>& argv,
                  const std::string& out = "") {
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
  return wait_exit(pid, std::chrono::seconds(30));
}

inline void chown_tree(const std::string& root, const RunAs& as) {
  if (!as.switch_user) return;
  ASSERT_EQ(::chown(root.c_str(), as.uid, as.gid), 0) << root;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
}

// The build tree may sit where the other user cannot reach (a home directory of mode 0700), so
// that user runs copies of the programs from `dir`; being side by side, the service admits the
// client. The directory the programs are run from.
inline std::string programs_for(const RunAs& as, const std::string& dir,
                                const std::vector<std::string>& names) {
  if (!as.switch_user) return kvt_test::binary_dir();
  std::filesystem::create_directories(dir);
  for (const auto& name : names)
    std::filesystem::copy_file(kvt_test::binary_dir() + "/" + name, dir + "/" + name);
  return dir;
}

}  // namespace service_test
