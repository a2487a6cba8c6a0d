// What the service needs of the system's process table: whether a process id is alive and
// which program it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace libtovarind::platform {

struct ProcessInfo {
  std::uint64_t pid = 0;
  std::string executable;  // full path of the program; empty when the system does not say
  std::string name;        // the short process name the system keeps
};

// The process with this id, or none when there is none (or it cannot be seen).
std::optional<ProcessInfo> find_process(std::uint64_t pid);

// The running process.
std::uint64_t current_pid();

// Whether two processes run the same program: by executable path when both are known, else by
// the short name.
bool same_program(const ProcessInfo& a, const ProcessInfo& b);

}  // namespace libtovarind::platform
