#include "platform/unix_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace libtovarind::platform {

// Linux has no per-socket SO_NOSIGPIPE. Every write the IPC makes goes through Boost.Asio's
// stream-socket send, which passes MSG_NOSIGNAL to sendmsg/send, and the process ignores
// SIGPIPE from its start; so a write to a peer that has gone fails with EPIPE instead.
kvt_common::Result<int> new_unix_stream_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kvt_common::Error::from_errno(errno);
  return fd;
}

}  // namespace libtovarind::platform
