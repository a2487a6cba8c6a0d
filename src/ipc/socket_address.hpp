// Unix-domain socket addresses from path texts, shared by the client and the server.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

#include "kvt_common/result.hpp"

namespace libtovarind::ipc {

// The longest Unix-domain socket path is one byte shorter than this, on every system the
// product runs on.
inline constexpr std::size_t max_socket_path_bytes = 104;

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Fails with InvalidInput for an empty path, a path with a NUL byte or one of 104 bytes or more.
kvt_common::Result<SocketAddress> socket_address(std::string_view path);

}  // namespace libtovarind::ipc
