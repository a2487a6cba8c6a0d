// The process table as /proc shows it.
#include "platform/process_table.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/linux/proc.hpp"

namespace libtovarind::platform {

namespace linux_proc {

std::string executable_of(std::uint64_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string path = target.string();
  // A program replaced on disk while it runs still is that program.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace linux_proc

std::optional<ProcessInfo> find_process(std::uint64_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream comm(dir + "/comm");
  if (!comm) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  std::getline(comm, info.name);
  info.executable = linux_proc::executable_of(pid);
  return info;
}

std::uint64_t current_pid() { return static_cast<std::uint64_t>(::getpid()); }

bool same_program(const ProcessInfo& a, const ProcessInfo& b) {
  if (!a.executable.empty() && !b.executable.empty()) return a.executable == b.executable;
  return !a.name.empty() && a.name == b.name;
}

}  // namespace libtovarind::platform
