// The request handler's calls into the hardware-codec configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace libtovarind::ipc::hwcodec_requests {

// Starts the one-time check of the hardware codecs.
void launch_check();
// Stores a configuration received as JSON text.
void set_config(std::string_view json_text);
// The configuration held by this process as compact JSON, none when there is none.
std::optional<std::string> get_config_json();

}  // namespace libtovarind::ipc::hwcodec_requests
