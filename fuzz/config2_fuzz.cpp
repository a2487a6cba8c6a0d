// Fuzzes the loader of the secondary configuration file ("2"): the document with its strict
// proxy table and the stored secrets. Any file gives a record without crashing, and the record
// written back loads again to the same record.
#include <cstdint>
#include <string_view>

#include "fuzz_home.hpp"
#include "kvt_common/config.hpp"
#include "kvt_common/paths.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_temporary_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace cfg = kvt_common::config;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const std::string path = cfg::config_file_path("2");
  fuzz_support::write_file(path, text);
  const cfg::Config2 first = cfg::init_config2();
  // Secrets are plain in memory; written plain they are read back as they are.
  const auto written = cfg::config2_to_toml(first);
  if (!written) return 0;
  fuzz_support::write_file(path, *written);
  const cfg::Config2 second = cfg::init_config2();
  if (!(second == first)) fuzz_support::fail("the written record loads differently", *written);
  return 0;
}
