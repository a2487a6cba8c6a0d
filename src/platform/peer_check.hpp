// Which processes may talk to the product over its local sockets. The IPC messages carry
// passwords and keys, so both ends of a connection make sure that the other end is one of the
// product's own programs before a frame is exchanged. On this system that is a program whose
// executable lies in the same directory as the running one (the product ships its programs
// side by side); a platform with signed bundles could check the code signature here instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvt_common/result.hpp"

namespace libtovarind::platform {

struct PeerProcess {
  std::uint64_t pid = 0;
  std::string executable;  // empty when it cannot be read
};

// The process at the other end of a connected Unix-domain socket, from the socket's peer
// credentials.
kvt_common::Result<PeerProcess> peer_process(int socket_fd);

struct PeerVerdict {
  bool admitted = false;
  PeerProcess peer;  // pid 0 when the credentials could not be read
};

// Whether the peer of a connected Unix-domain socket is one of the product's own programs.
PeerVerdict check_peer(int socket_fd);

// The directory whose programs are admitted: by default the directory of the running
// executable.
std::string trusted_program_directory();
// Replaces that directory for the rest of the process (an empty text restores the default).
void set_trusted_program_directory(std::string directory);

}  // namespace libtovarind::platform
