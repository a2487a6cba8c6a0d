// A hardware-codec record of `per_list` encoders and as many decoders, of every format and
// device type in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pixora/common/hwcodec.hpp"

namespace bench {

inline pixora::common::hwcodec::HwCodecConfig hwcodec_sample(std::size_t per_list) {
  namespace hw = pixora::common::hwcodec;
  hw::HwCodecConfig c;
  c.signature = 0x0123456789ABCDEFULL;
  for (std::size_t i = 0; i < per_list; ++i) {
    const auto format = static_cast<hw::CodecFormat>(i % hw::codec_format_count);
    const auto device = static_cast<hw::HwDeviceType>(i % hw::hw_device_type_count);
    c.ram_encode.push_back({"encoder_" + std::to_string(i), std::nullopt, format,
                            static_cast<std::int32_t>(i) - 5, device});
    c.ram_decode.push_back({"decoder_" + std::to_string(i), std::nullopt, format,
                            static_cast<std::int32_t>(i), device});
  }
  return c;
}

}  // namespace bench
