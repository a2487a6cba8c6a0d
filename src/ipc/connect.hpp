// The client side of the local IPC.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/socket_address.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/result.hpp"

namespace libtovarind::ipc {

// Connects to the IPC server of `postfix` (the socket `ipc_socket_path(postfix)`), within
// `ms_timeout` milliseconds. Fails at once when the socket file does not exist (NotFound), when
// nobody listens on it (ConnectionRefused), for a path with a NUL byte or of 104 bytes or more
// (InvalidInput), and like a refused connection when the server is not one of the product's
// own programs; fails with the time-out error when the deadline passes first.
boost::asio::awaitable<kvt_common::Result<IpcStream>> connect(std::uint64_t ms_timeout,
                                                              std::string postfix);

// The same for an explicit socket path.
boost::asio::awaitable<kvt_common::Result<IpcStream>> connect_path(std::uint64_t ms_timeout,
                                                                   std::string path);

}  // namespace libtovarind::ipc
