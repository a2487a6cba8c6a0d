// The shared application object of the desktop session.
#pragma once

#include <functional>

namespace libtovarind::platform {

// Asks the shared application object to terminate. This machine has no such object, so unless a
// handler is installed the call does nothing.
void quit_application();

// Replaces what `quit_application` does (a recording double in tests); an empty function
// restores the default.
void set_quit_application_handler(std::function<void()> handler);

}  // namespace libtovarind::platform
