// A home directory of its own for a fuzz target: the configuration loaders derive every path
// from $HOME, and a fuzz run must never read or write the user's real files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kvt_common/paths.hpp"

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

// The configuration-file check: `bytes` as the file named by `suffix` gives a record without
// crashing (`load` reads it), and that record written back as the store writes it (`to_toml`)
// loads again to the same record.
template <class Load, class ToToml>
int check_config_round_trip(std::string_view suffix, const std::uint8_t* bytes, std::size_t size,
                            Load load, ToToml to_toml) {
  const std::string path = kvt_common::config::config_file_path(suffix);
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes), size));
  const auto first = load();
  const auto written = to_toml(first);
  if (!written) return 0;
  write_file(path, *written);
  if (!(load() == first)) fail("the written record loads differently", *written);
  return 0;
}

}  // namespace fuzz_support
