// Creating the Unix-domain stream sockets of the local IPC.
#pragma once

#include "kvt_common/result.hpp"

namespace libtovarind::platform {

// A new Unix-domain stream socket, non-blocking and close-on-exec, on which a write to a peer
// that has gone is an error and never a signal. Returns the descriptor.
kvt_common::Result<int> new_unix_stream_socket();

}  // namespace libtovarind::platform
