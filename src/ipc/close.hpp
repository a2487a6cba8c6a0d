// The `Close` request: the one orderly way the service process ends.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace libtovarind::ipc {

// From the first command-line argument, computed once at first use: "--server" exactly marks a
// server process; no argument, or one that does not begin with "--", a main process; any other
// argument beginning with "--" neither. Arguments are compared byte for byte, so one that is not
// valid UTF-8 is simply an argument that is not "--server" (and counts as main unless it begins
// with "--").
bool is_server_process();
bool is_main_process();

// Completes after `seconds` on the calling coroutine's executor; other tasks run meanwhile.
boost::asio::awaitable<void> sleep_secs(float seconds);

// Handles a `Close` message; never replies and never returns: the process exits with status 255.
// Logs "Receive close message", releases held keys, turns privacy mode off in a server process,
// and in a main process removes the user's main IPC socket, waits 1.5 s, relaunches the
// application ("open -n /Applications/<app>.app", found through PATH, no shell), waits 0.3 s and
// asks the shared application to terminate. Other connections keep being served during the
// waits. Only the first of several overlapping closes removes the socket and relaunches.
// The key-ups of the release run as main-thread jobs: during the waits when the runtime services
// the main-thread queue, and in any case before the process exits.
boost::asio::awaitable<void> handle_close();

}  // namespace libtovarind::ipc
