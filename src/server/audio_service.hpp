// The service's side of the audio service: requests that it restart after its input device
// changed. The audio service runs elsewhere and watches the flag; this service only raises it.
#pragma once

namespace libtovarind::server::audio_service {

// Logs "restart the audio service, freezing now..." and raises the restart flag.
void restart();

// The restart flag, false until the first request; it never goes back to false.
bool restart_requested();

// Lowers the flag again, so that each test of a program starts as a new process does. The
// service never calls it.
void clear_restart_flag_for_testing();

}  // namespace libtovarind::server::audio_service
