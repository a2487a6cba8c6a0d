// Linux has no per-socket SIGPIPE option; Boost.Asio sends with MSG_NOSIGNAL instead.
#include "kvt_common/platform/socket_options.hpp"

namespace kvt_common::platform {

Result<void> suppress_sigpipe(int) { return {}; }

}  // namespace kvt_common::platform
