#include "ipc/handler_hwcodec.hpp"

namespace libtovarind::ipc::hwcodec_requests {

// The hardware-codec check and store are not built into this service yet: the check does not
// run, a configuration sent here is not kept, and none is ever held.
void launch_check() {}
void set_config(std::string_view) {}
std::optional<std::string> get_config_json() { return std::nullopt; }

}  // namespace libtovarind::ipc::hwcodec_requests
