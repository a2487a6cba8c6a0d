// fsync hands the data to the drive only; F_FULLFSYNC also makes the drive write out its cache.
// Some file systems (network and FAT volumes among them) refuse F_FULLFSYNC: fsync is the best
// they offer.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "kvt_common/platform/file_sync.hpp"

namespace kvt_common::platform {

int system_sync_to_storage(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return errno;
    break;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kvt_common::platform
