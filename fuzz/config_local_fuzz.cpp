// Fuzzes the loader of the local configuration file ("_local"). Any file gives a record without
// crashing, and the record written back loads again to the same record.
#include <cstdint>

#include "fuzz_home.hpp"
#include "kvt_common/config/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_temporary_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace cfg = kvt_common::config;
  return fuzz_support::check_config_round_trip("_local", bytes, size, cfg::init_local_config,
                                               cfg::local_config_to_toml);
}
