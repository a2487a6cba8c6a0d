// Taking a configuration from a peer: memory and the configuration file.
#include "pixora/common/hwcodec_store.hpp"

#include "hwcodec_state.hpp"
#include "kvt_common/config/config_file.hpp"
#include "kvt_common/log/log.hpp"

namespace pixora::common::hwcodec {

KVT_LOG_TARGET("pixora::common::hwcodec");

void set_config(std::string_view json_text) {
  // An unreadable text is kept as the default record, as if the peer had sent that; why it
  // could not be read is of no use to anybody here.
  auto read = read_hwcodec_config_json(json_text);
  HwCodecConfig config = read ? std::move(*read) : HwCodecConfig{};

  KVT_INFO("set hwcodec config");
  KVT_DEBUG("{}", fmt_hwcodec_config(config));

  const std::string document = config_file_text(hwcodec_config_to_pretty_json(config));
  kvt_common::config::store_config_file(
      config_file_suffix, [&]() -> std::optional<std::string> { return document; });

  // Memory holds the text received last even when the file could not be written.
  detail::remember_config(std::move(config));
}

}  // namespace pixora::common::hwcodec
