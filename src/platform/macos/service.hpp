// The start of the service proper: the user-name line, then the IPC server.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kvt_common/result.hpp"

namespace libtovarind::platform::macos {

// Serves the IPC socket of a postfix; returns only when the server cannot be started.
using IpcServer = std::function<kvt_common::Result<void>(std::string_view postfix)>;

// The account name of the effective user, "unknown" when the lookup fails.
std::string current_user_name();

// Logs "Username: ..." and serves the IPC socket "_service" with `serve`; returns only when the
// server cannot be started.
void run_service(const IpcServer& serve);

}  // namespace libtovarind::platform::macos
