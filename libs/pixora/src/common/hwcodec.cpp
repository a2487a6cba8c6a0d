// Names of the enumerations, the two JSON writers and the debug form.
#include "pixora/common/hwcodec.hpp"

#include <fmt/format.h>

#include <iterator>

#include "hwcodec_text.hpp"

namespace pixora::common::hwcodec {

namespace {

// Turns codec records into text and maps the two enumerations to and from their names. Both JSON
// forms come from JsonOut, which appends to one string while open, item and close track the
// nesting level and whether a comma is due; each public JSON function makes a fresh writer, walks
// the data once and takes the string. The debug form is built separately by plain appending. The
// name tables also reach the JSON reader through the detail accessors, so the names written and
// the names accepted are the same.
constexpr std::array<std::string_view, codec_format_count> codec_format_names = {
    "H264", "H265", "VP8", "VP9", "AV1"};

// The position is the enumerator's number, so the order must follow HwDeviceType. A name too many
// does not compile, while one too few would leave an empty view at the end.
constexpr std::array<std::string_view, hw_device_type_count> hw_device_type_names = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",   "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",   "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

// Linear search whose index becomes the enumerator, which works because both enumerations count
// from 0 without gaps: "VP9" sits at index 3 and gives CodecFormat 3.
template <class Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Enum>(i);
  return std::nullopt;
}

// An enumeration variable can hold a number that has no name, such as CodecFormat 7; the bounds
// test then gives an empty view instead of a read past the table.
template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t index) {
  return index < N ? names[index] : std::string_view{};
}

// Compact and pretty output share one walk over the record.
class JsonOut {
 public:
  explicit JsonOut(bool pretty) : pretty_(pretty) {}

  void open(char bracket) {
    out_ += bracket;
    ++level_;
    // Nothing is in the new container yet, so its first item gets no comma, and closing it at once
    // gives "[]" even in the pretty form.
    first_ = true;
  }
  void close(char bracket) {
    --level_;
    if (!first_) newline();  // a non-empty container closes on its own line
    out_ += bracket;
    // The closed container was itself an item of its parent, so the parent's next item needs a
    // comma. This is why one flag serves all levels.
    first_ = false;
  }
  // Starts the next member or element: separator, line break and indentation.
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  // Leaves the text right after the colon; the caller must write exactly one value next, without
  // calling item again.
  void key(std::string_view k) {
    item();
    detail::append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  void string(std::string_view s) { detail::append_json_string(out_, s); }
  template <class Int>
  void number(Int v) {
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }

  void entries(const std::vector<CodecInfo>& list) {
    open('[');
    for (const CodecInfo& e : list) {
      item();
      open('{');
      key("name");
      string(e.name);
      key("format");
      string(codec_format_name(e.format));
      key("priority");
      number(e.priority);
      key("hwdevice");
      string(hw_device_type_name(e.hwdevice));
      close('}');
    }
    close(']');
  }

  void record(const HwCodecConfig& c) {
    open('{');
    key("signature");
    number(c.signature);
    key("ram_encode");
    entries(c.ram_encode);
    key("ram_decode");
    entries(c.ram_decode);
    close('}');
  }

  std::string take() { return std::move(out_); }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    // By now open has raised the level or close has lowered it, so members of the outermost object
    // get two blanks and its closing brace none.
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }

  bool pretty_;
  int level_ = 0;
  bool first_ = true;
  std::string out_;
};

void append_debug_entries(std::string& out, const std::vector<CodecInfo>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt_codec_info(list[i]);
  }
  out += ']';
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) noexcept {
  return name_at(codec_format_names, static_cast<std::size_t>(format));
}

std::string_view hw_device_type_name(HwDeviceType type) noexcept {
  return name_at(hw_device_type_names, static_cast<std::size_t>(type));
}

std::optional<CodecFormat> codec_format_from_name(std::string_view name) noexcept {
  return lookup<CodecFormat>(codec_format_names, name);
}

std::optional<HwDeviceType> hw_device_type_from_name(std::string_view name) noexcept {
  return lookup<HwDeviceType>(hw_device_type_names, name);
}

namespace detail {
const std::array<std::string_view, codec_format_count>& codec_format_table() noexcept {
  return codec_format_names;
}
const std::array<std::string_view, hw_device_type_count>& hw_device_type_table() noexcept {
  return hw_device_type_names;
}
}  // namespace detail

std::string hwcodec_config_to_json(const HwCodecConfig& config) {
  JsonOut out(false);
  out.record(config);
  return out.take();
}

std::string codec_info_to_json(const std::vector<CodecInfo>& entries) {
  JsonOut out(false);
  out.entries(entries);
  return out.take();
}

std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
  JsonOut out(true);
  out.record(config);
  return out.take();
}

std::string fmt_codec_info(const CodecInfo& e) {
  std::string out = "CodecInfo { name: ";
  detail::append_debug_string(out, e.name);
  out += ", mc_name: ";
  if (e.mc_name) {
    out += "Some(";
    detail::append_debug_string(out, *e.mc_name);
    out += ')';
  } else {
    out += "None";
  }
  fmt::format_to(std::back_inserter(out), ", format: {}, priority: {}, hwdevice: {} }}",
                 codec_format_name(e.format), e.priority, hw_device_type_name(e.hwdevice));
  return out;
}

std::string fmt_hwcodec_config(const HwCodecConfig& c) {
  std::string out = fmt::format("HwCodecConfig {{ signature: {}, ram_encode: ", c.signature);
  append_debug_entries(out, c.ram_encode);
  out += ", ram_decode: ";
  append_debug_entries(out, c.ram_decode);
  out += " }";
  return out;
}

}  // namespace pixora::common::hwcodec
