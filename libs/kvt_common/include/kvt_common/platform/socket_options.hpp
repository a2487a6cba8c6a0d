// Socket options that only some systems have.
#pragma once

#include "kvt_common/result.hpp"

namespace kvt_common::platform {

// Keeps writes on the socket `fd` from raising SIGPIPE when the peer has gone (on macOS the
// option SO_NOSIGPIPE). Where the system has no such option the writes themselves must ask for
// it; Boost.Asio does so on Linux (MSG_NOSIGNAL), so there this does nothing.
Result<void> suppress_sigpipe(int fd);

}  // namespace kvt_common::platform
