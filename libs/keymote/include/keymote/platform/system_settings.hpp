// Desktop-wide user settings the input library reads.
#pragma once

#include <optional>

namespace keymote::platform {

// The user's double-click interval in seconds; none when the desktop does not say.
std::optional<double> double_click_interval_seconds();

}  // namespace keymote::platform
