// Fuzzes the hardware-codec configuration reader. Any text gives a record or an error without
// crashing, and a record read survives both writers: compact and pretty text read back equal.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_home.hpp"
#include "pixora/common/hwcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace hw = pixora::common::hwcodec;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  // The pieces have readers of their own; the first byte picks one, the rest is the text.
  if (!text.empty() && text.front() == '\x01') {
    (void)hw::read_codec_info_json(text.substr(1));
    (void)hw::read_codec_format_json(text.substr(1));
    (void)hw::read_hw_device_type_json(text.substr(1));
    return 0;
  }
  const auto first = hw::read_hwcodec_config_json(text);
  if (!first) return 0;
  (void)hw::fmt_hwcodec_config(*first);
  for (const std::string& written :
       {hw::hwcodec_config_to_json(*first), hw::hwcodec_config_to_pretty_json(*first)}) {
    const auto second = hw::read_hwcodec_config_json(written);
    if (!second) fuzz_support::fail("written text does not read back", written);
    if (!(*second == *first)) fuzz_support::fail("written text reads as another record", written);
  }
  return 0;
}
