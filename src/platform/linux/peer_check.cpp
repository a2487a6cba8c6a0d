// Peer credentials of Unix-domain sockets (SO_PEERCRED) and the program directory rule.
#include "platform/peer_check.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/linux/proc.hpp"

namespace libtovarind::platform {

namespace {

struct TrustedDirectory {
  std::mutex mutex;
  std::string override_dir;
};

TrustedDirectory& trusted_directory_state() {
  static TrustedDirectory state;
  return state;
}

std::string own_program_directory() {
  static const std::string dir = [] {
    std::string exe = linux_proc::executable_of(static_cast<std::uint64_t>(::getpid()));
    return exe.empty() ? std::string() : std::filesystem::path(exe).parent_path().string();
  }();
  return dir;
}

}  // namespace

kvt_common::Result<PeerProcess> peer_process(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return kvt_common::Error::from_errno(errno);
  if (cred.pid <= 0) return kvt_common::Error::other("peer process is unknown");
  PeerProcess peer;
  peer.pid = static_cast<std::uint64_t>(cred.pid);
  peer.executable = linux_proc::executable_of(peer.pid);
  return peer;
}

PeerVerdict check_peer(int socket_fd) {
  PeerVerdict verdict;
  auto peer = peer_process(socket_fd);
  if (!peer) return verdict;
  verdict.peer = std::move(*peer);
  const std::string trusted = trusted_program_directory();
  if (verdict.peer.executable.empty() || trusted.empty()) return verdict;
  verdict.admitted =
      std::filesystem::path(verdict.peer.executable).parent_path().string() == trusted;
  return verdict;
}

std::string trusted_program_directory() {
  auto& state = trusted_directory_state();
  {
    std::lock_guard lock(state.mutex);
    if (!state.override_dir.empty()) return state.override_dir;
  }
  return own_program_directory();
}

void set_trusted_program_directory(std::string directory) {
  auto& state = trusted_directory_state();
  std::lock_guard lock(state.mutex);
  state.override_dir = std::move(directory);
}

}  // namespace libtovarind::platform
