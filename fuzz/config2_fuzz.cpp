// Fuzzes the loader of the secondary configuration file ("2"): the document with its strict
// proxy table and the stored secrets. Any file gives a record without crashing, and the record
// written back loads again to the same record (secrets are plain in memory; written plain they
// are read back as they are).
#include <cstdint>

#include "fuzz_home.hpp"
#include "kvt_common/config/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_temporary_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace cfg = kvt_common::config;
  return fuzz_support::check_config_round_trip("2", bytes, size, cfg::init_config2,
                                               cfg::config2_to_toml);
}
