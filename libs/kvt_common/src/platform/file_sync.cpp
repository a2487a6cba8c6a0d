#include "kvt_common/platform/file_sync.hpp"

#include <mutex>
#include <utility>

namespace kvt_common::platform {

namespace {

struct Replacement {
  std::mutex mutex;
  SyncToStorage sync;
};

Replacement& replacement() {
  static Replacement& r = *new Replacement;
  return r;
}

}  // namespace

int sync_to_storage(int fd) {
  SyncToStorage sync;
  {
    std::lock_guard lock(replacement().mutex);
    sync = replacement().sync;
  }
  return sync ? sync(fd) : system_sync_to_storage(fd);
}

SyncToStorage set_sync_to_storage(SyncToStorage sync) {
  std::lock_guard lock(replacement().mutex);
  std::swap(replacement().sync, sync);
  return sync;
}

}  // namespace kvt_common::platform
