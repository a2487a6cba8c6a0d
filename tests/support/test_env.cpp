#include "support/test_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "kvt_common/config/config.hpp"
#include "kvt_common/paths.hpp"

namespace kvt_test {

TempHome::TempHome() {
  char tmpl[] = "/tmp/kvt-home-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  ::setenv("HOME", path_.c_str(), 1);
  // The six characters from mkdtemp tell apart homes made by one process: pid 4120 with
  // /tmp/kvt-home-a1B2c3 gives TovarindTest-4120-a1B2c3.
  app_ = "TovarindTest-" + std::to_string(::getpid()) + "-" + path_.substr(path_.size() - 6);
  kvt_common::config::set_app_name(app_);
  kvt_common::config::forget_records_for_testing();
}

TempHome::~TempHome() {
  // Lets what is still being stored in this home end here before the home goes.
  kvt_common::config::forget_records_for_testing();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::remove_all(ipc_dir(), ec);
  if (had_home_)
    ::setenv("HOME", old_home_.c_str(), 1);
  else
    ::unsetenv("HOME");
  kvt_common::config::forget_records_for_testing();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string binary_dir() {
  std::error_code ec;
  // If the link cannot be read, the result is an empty string.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().string();
}

}  // namespace kvt_test
