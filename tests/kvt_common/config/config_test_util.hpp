// Helpers for the configuration-store tests: the files of the records, file modes and an
// independent TOML reader (Python's tomllib).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/paths.hpp"
#include "support/test_env.hpp"

// The tables of records name only the fields that matter to a case; the others keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace config_test {

// The target of the configuration store's records.
inline constexpr std::string_view config_target = "kvt_common::config";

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
