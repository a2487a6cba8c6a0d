// Helpers for the configuration-store tests: a logger that keeps every record, the files of the
// records, file modes and an independent TOML reader (Python's tomllib).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvt_common/log.hpp"
#include "kvt_common/paths.hpp"
#include "support/test_env.hpp"

// The tables of records name only the fields that matter to a case; the others keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace config_test {

struct LogLine {
  kvt_common::log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger : public kvt_common::log::Logger {
 public:
  bool enabled(kvt_common::log::Level, std::string_view) const noexcept override { return true; }
  void log(const kvt_common::log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target = "kvt_common::config") const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.target == target) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Installs the capturing logger at Trace (once per process) and returns it.
inline CapturingLogger& capture_logs() {
  static std::shared_ptr<CapturingLogger> logger = [] {
    auto l = std::make_shared<CapturingLogger>();
    kvt_common::log::set_logger(l, kvt_common::log::Level::Trace);
    return l;
  }();
  return *logger;
}

inline std::string file_of(std::string_view suffix) {
  return kvt_common::config::config_file_path(suffix);
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline long long mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Every entry of the configuration directory (to see that no temporary file is left).
inline std::vector<std::string> config_dir_entries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(kvt_common::config::config_dir_path(""), ec))
    out.push_back(e.path().filename().string());
  return out;
}

inline unsigned long inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

// Reads `path` with Python's tomllib and compares the result with the JSON text `expected`:
// "same", or what differs ("ERROR: ..." when tomllib rejects the file). Byte lists compare as
// lists of numbers.
inline std::string tomllib_compare(const std::string& path, const std::string& expected) {
  std::string expected_path = path + ".expected.json";
  kvt_test::write_file(expected_path, expected);
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, json, tomllib\n"
      "try:\n"
      "    d = tomllib.load(open(sys.argv[1], \"rb\"))\n"
      "except Exception as e:\n"
      "    print(\"ERROR: \" + str(e)); sys.exit(0)\n"
      "e = json.load(open(sys.argv[2], encoding=\"utf-8\"))\n"
      "print(\"same\" if d == e else \"tomllib: \" + repr(d) + \" expected: \" + repr(e))' '" +
      path + "' '" + expected_path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove(expected_path, ec);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace config_test
