// Small readers of /proc shared by the Linux implementations of the platform layer.
#pragma once

#include <cstdint>
#include <string>

namespace libtovarind::platform::linux_proc {

// The path of the program a process runs, empty when it cannot be read (no such process, or
// one of another user).
std::string executable_of(std::uint64_t pid);

}  // namespace libtovarind::platform::linux_proc
