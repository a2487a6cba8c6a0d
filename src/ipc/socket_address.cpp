/*
 * Turns a path into the address and length that bind and connect take, refusing paths that would
 * not fit.
 */
#include "ipc/socket_address.hpp"

#include <cstring>


namespace libtovarind::ipc {

kvt_common::Result<SocketAddress> socket_address(std::string_view path) {
  if (path.empty()) return kvt_common::Error::invalid_input("socket path is empty");
  if (path.find('\0') != std::string_view::npos)
    return kvt_common::Error::invalid_input("paths must not contain interior null bytes");
  if (path.size() >= max_socket_path_bytes)
    return kvt_common::Error::invalid_input("path must be shorter than 104 bytes");
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  // The extra byte is the terminating NUL, already zero from `addr{}`; on Linux a 10-byte path
  // gives 2 + 10 + 1 = 13.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

}  // namespace libtovarind::ipc
