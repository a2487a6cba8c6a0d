// Fuzzes the loader of the local configuration file ("_local"). Any file gives a record without
// crashing, and the record written back loads again to the same record.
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
  const std::string path = cfg::config_file_path("_local");
  fuzz_support::write_file(path, text);
  const cfg::ConfigLocal first = cfg::init_local_config();
  const auto written = cfg::local_config_to_toml(first);
  if (!written) return 0;
  fuzz_support::write_file(path, *written);
  const cfg::ConfigLocal second = cfg::init_local_config();
  if (!(second == first)) fuzz_support::fail("the written record loads differently", *written);
  return 0;
}
