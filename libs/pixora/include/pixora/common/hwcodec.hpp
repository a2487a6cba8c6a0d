// The hardware-codec configuration: the record another process of the product sends us, and its
// textual forms. The service never interprets the values; whatever it is given comes back as it
// was (only `mc_name`, which the JSON forms do not carry, is lost on the way).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvt_common/result.hpp"

namespace pixora::common::hwcodec {

// Written and read by name; the numbering fixes the order in error texts.
enum class CodecFormat : std::uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class HwDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE = 0,
  AV_HWDEVICE_TYPE_VDPAU = 1,
  AV_HWDEVICE_TYPE_CUDA = 2,
  AV_HWDEVICE_TYPE_VAAPI = 3,
  AV_HWDEVICE_TYPE_DXVA2 = 4,
  AV_HWDEVICE_TYPE_QSV = 5,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
  AV_HWDEVICE_TYPE_D3D11VA = 7,
  AV_HWDEVICE_TYPE_DRM = 8,
  AV_HWDEVICE_TYPE_OPENCL = 9,
  AV_HWDEVICE_TYPE_MEDIACODEC = 10,
  AV_HWDEVICE_TYPE_VULKAN = 11,
};

inline constexpr std::size_t codec_format_count = 5;
inline constexpr std::size_t hw_device_type_count = 12;

// The name of a value ("H264", "AV_HWDEVICE_TYPE_CUDA"); "" for a number outside the table.
std::string_view codec_format_name(CodecFormat format) noexcept;
std::string_view hw_device_type_name(HwDeviceType type) noexcept;
// Exact, case-sensitive lookup by name.
std::optional<CodecFormat> codec_format_from_name(std::string_view name) noexcept;
std::optional<HwDeviceType> hw_device_type_from_name(std::string_view name) noexcept;

// One hardware encoder or decoder.
struct CodecInfo {
  std::string name;
  // A second name, never carried by JSON: absent in every entry read from JSON.
  std::optional<std::string> mc_name;
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;
  bool operator==(const CodecInfo&) const = default;
};

// The default record (signature 0, no entries) stands for "nothing usable was received".
struct HwCodecConfig {
  std::uint64_t signature = 0;  // opaque to us
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

// --- JSON reader -------------------------------------------------------------------------------
// Each reads one whole JSON text (whitespace around it allowed, nothing else after it). A record
// may be an object (members in any order, unknown members skipped, a repeated known member an
// error, missing members defaulted) or an array by position (up to three elements). An entry is
// an object that must carry all four members, or an array of exactly four. An enumeration value
// is its name as a string, or a one-key object {"<name>": null}. The first fault ends the read
// with an error of kind InvalidData whose text names the fault and its line and column; no
// partly filled value is ever returned.
kvt_common::Result<HwCodecConfig> read_hwcodec_config_json(std::string_view text);
kvt_common::Result<CodecInfo> read_codec_info_json(std::string_view text);
kvt_common::Result<CodecFormat> read_codec_format_json(std::string_view text);
kvt_common::Result<HwDeviceType> read_hw_device_type_json(std::string_view text);

// --- Writers -------------------------------------------------------------------------------------
// Compact JSON, no whitespace: the form of IPC replies.
std::string hwcodec_config_to_json(const HwCodecConfig& config);
// The list part of the compact form: "[{...},{...}]".
std::string codec_info_to_json(const std::vector<CodecInfo>& entries);
// Pretty JSON, two blanks per level, no line break after the final "}": the file's form.
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config);

// The debug form for log lines:
// HwCodecConfig { signature: 1, ram_encode: [], ram_decode: [] }
std::string fmt_hwcodec_config(const HwCodecConfig& config);
// CodecInfo { name: "h264_vaapi", mc_name: None, format: H264, priority: 0, hwdevice: ... }
std::string fmt_codec_info(const CodecInfo& entry);

}  // namespace pixora::common::hwcodec
