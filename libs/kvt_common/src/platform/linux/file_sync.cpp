// fsync waits until the device reports the data written.
#include <cerrno>

#include <unistd.h>

#include "kvt_common/platform/file_sync.hpp"

namespace kvt_common::platform {

int system_sync_to_storage(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kvt_common::platform
