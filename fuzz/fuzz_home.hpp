// A home directory of its own for a fuzz target: the configuration loaders derive every path
// from $HOME, and a fuzz run must never read or write the user's real files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz_support {

inline std::string& home_path() {
  static std::string path;
  return path;
}

// Points HOME at a new temporary directory, removed again when the process exits.
inline void use_temporary_home() {
  char tmpl[] = "/tmp/kvt-fuzz-home-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  home_path() = tmpl;
  ::setenv("HOME", tmpl, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home_path(), ec);
  });
}

// Writes `content` to `path`, creating its directories.
inline void write_file(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace fuzz_support
