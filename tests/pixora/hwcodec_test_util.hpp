// Helpers for the hardware-codec tests.
#pragma once

#include <string_view>

namespace hwcodec_test {

// The target of the hardware-codec module's records.
inline constexpr std::string_view target = "pixora::common::hwcodec";

}  // namespace hwcodec_test
