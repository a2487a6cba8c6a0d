// Flushing what was written to a file or a directory down to the storage device, so that it
// survives a power cut or a crash of the system, not only the end of the process.
//
// On Linux fsync waits for the device. On macOS fsync only hands the data to the drive, whose
// own cache a power cut may still lose; there the flush asks for F_FULLFSYNC, and falls back to
// fsync on file systems that do not support it.
#pragma once

#include <functional>

namespace kvt_common::platform {

// Waits until what was written through `fd` (an open file or directory) is on the device.
// 0, or the errno value of the failure (an interrupted call is repeated).
int sync_to_storage(int fd);

// Replaces the flush (tests: recording or failing it) and returns the one it replaced; an empty
// function restores the system's.
using SyncToStorage = std::function<int(int fd)>;
SyncToStorage set_sync_to_storage(SyncToStorage sync);

// The system's own flush.
int system_sync_to_storage(int fd);

}  // namespace kvt_common::platform
