#include "kvt_common/platform/file_sync.hpp"

#include <mutex>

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

void set_sync_to_storage(SyncToStorage sync) {
  std::lock_guard lock(replacement().mutex);
  replacement().sync = std::move(sync);
}

}  // namespace kvt_common::platform
