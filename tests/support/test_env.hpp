// Test helpers for code that touches the user's files, the IPC directory or the environment.
#pragma once

#include <string>

namespace kvt_test {

// A temporary HOME for the test's process, removed again with everything in it, and an
// application name of its own so that /tmp/<app> is not shared with tests running beside it.
// The configuration records are read again from the files at their next use, both in the new
// home and after it, as in a process of their own.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  const std::string& app() const { return app_; }
  // /tmp/<app>, the IPC directory.
  std::string ipc_dir() const { return "/tmp/" + app_; }

 private:
  std::string path_;
  std::string app_;
  std::string old_home_;
  bool had_home_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The directory that holds the built programs (build/bin).
std::string binary_dir();

}  // namespace kvt_test
