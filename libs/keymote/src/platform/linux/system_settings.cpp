#include "keymote/platform/system_settings.hpp"

namespace keymote::platform {

// No desktop settings are read on Linux: the caller keeps its default.
std::optional<double> double_click_interval_seconds() { return std::nullopt; }

}  // namespace keymote::platform
