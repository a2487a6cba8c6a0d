// A private HOME and application name for a whole benchmark run, so that stores write into a
// directory of the run's own, removed when the program ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kvt_common/config/config.hpp"

namespace bench {

inline void use_private_home() {
  static const bool done = [] {
    char tmpl[] = "/tmp/kvt-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("HOME", tmpl, 1);
    static const std::string home = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    kvt_common::config::set_app_name("TovarindBench-" + std::to_string(::getpid()));
    return true;
  }();
  (void)done;
}

}  // namespace bench
