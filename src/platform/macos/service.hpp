// The start of the service proper: the user-name line, then the IPC server.
#pragma once

#include <string>

namespace libtovarind::platform::macos {

// The account name of the effective user, "unknown" when the lookup fails.
std::string current_user_name();

// Logs "Username: ..." and serves the IPC socket "_service"; returns only when the server
// cannot be started.
void run_service();

}  // namespace libtovarind::platform::macos
