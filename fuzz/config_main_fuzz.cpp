// Fuzzes the loader of the main configuration file. Any file gives a record (its defaults when
// it is rejected) without crashing, and the record written back as the store writes it loads
// again to the same record (`id` is never written, so it is left out of the comparison).
#include <cstdint>

#include "fuzz_home.hpp"
#include "kvt_common/config/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_temporary_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace cfg = kvt_common::config;
  auto load = [] {
    cfg::Config c = cfg::load_config();
    c.id.clear();
    return c;
  };
  return fuzz_support::check_config_round_trip("", bytes, size, load, cfg::config_to_toml);
}
