#pragma once

#include "pixora/common/hwcodec.hpp"

namespace pixora::common::hwcodec::detail {

// Replaces the record in memory, then marks the configuration as set.
void remember_config(HwCodecConfig config);

}  // namespace pixora::common::hwcodec::detail
