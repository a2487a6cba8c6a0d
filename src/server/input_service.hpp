// The service's side of keyboard and mouse input.
#pragma once

#include <cstdint>

namespace libtovarind::server::input_service {

// Times of the last click and mouse move seen by this process; nothing in this service sets
// them, so they read 0.
std::int64_t click_time();
std::int64_t mouse_move_time();

// Releases, once per process, every key this service recorded as pressed; called when the
// service closes. Nothing in this program ever records a key as pressed (input is never injected
// on behalf of a peer here), so there is nothing to release and the call does nothing.
void fix_key_down_timeout_at_exit();

}  // namespace libtovarind::server::input_service
