// Fuzzes the loader of the main configuration file. Any file gives a record (its defaults when
// it is rejected) without crashing, and the record written back as the store writes it loads
// again to the same record (`id` is never written, so it is left out of the comparison).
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
  const std::string path = cfg::config_file_path("");
  fuzz_support::write_file(path, text);
  cfg::Config first = cfg::load_config();
  first.id.clear();
  const auto written = cfg::config_to_toml(first);
  if (!written) return 0;
  fuzz_support::write_file(path, *written);
  cfg::Config second = cfg::load_config();
  second.id.clear();
  if (!(second == first)) fuzz_support::fail("the written record loads differently", *written);
  return 0;
}
