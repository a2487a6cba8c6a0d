/*
 * Keeps the voice-call device, the switch-sides requests and the list of authorised connections
 * for the whole process. Each lives in a function-local static next to its own mutex, so first use
 * from several threads is sound and no accessor holds two locks. Readers get copies made under the
 * lock.
 */
#include "ipc/handler_state.hpp"

#include <mutex>
#include <vector>

#include "server/audio_service.hpp"

namespace libtovarind::ipc {

namespace {

struct VoiceCallDevice {
  std::mutex mutex;
  std::optional<std::string> device;
};

VoiceCallDevice& voice_call_device() {
  static VoiceCallDevice value;
  return value;
}

struct SwitchSides {
  std::mutex mutex;
  std::map<std::string, SwitchSidesEntry> requests;
};

SwitchSides& switch_sides() {
  static SwitchSides value;
  return value;
}

struct AuthorizedConnection {
  int kind = 0;
};

struct AuthorizedConnections {
  std::mutex mutex;
  std::vector<AuthorizedConnection> list;
};

AuthorizedConnections& authorized_connections() {
  static AuthorizedConnections value;
  return value;
}

}  // namespace

std::optional<std::string> get_voice_call_input_device() {
  auto& v = voice_call_device();
  std::lock_guard lock(v.mutex);
  return v.device;
}

void set_voice_call_input_device(std::optional<std::string> device, bool force) {
  auto& v = voice_call_device();
  // Each step takes the lock on its own, and the audio restart runs with no lock held.
  if (!force) {
    std::lock_guard lock(v.mutex);
    if (v.device) return;
  }
  {
    std::lock_guard lock(v.mutex);
    // Two empty values compare equal, so clearing a device that was never set causes no restart.
    // With "A" stored, a forced "A" stops here, while a forced "B" is stored and restarts the
    // audio service.
    if (v.device == device) return;
  }
  {
    std::lock_guard lock(v.mutex);
    v.device = std::move(device);
  }
  server::audio_service::restart();
}

void record_switch_sides_request(const std::string& peer_id, boost::uuids::uuid uuid) {
  auto& s = switch_sides();
  std::lock_guard lock(s.mutex);
  // One entry per peer: a repeated request replaces both time and UUID. The steady clock keeps
  // ages right when the wall clock is changed.
  s.requests.insert_or_assign(peer_id, SwitchSidesEntry{std::chrono::steady_clock::now(), uuid});
}

std::map<std::string, SwitchSidesEntry> switch_sides_requests_snapshot() {
  auto& s = switch_sides();
  std::lock_guard lock(s.mutex);
  return s.requests;
}

std::size_t authorized_connection_count(int kind) {
  auto& a = authorized_connections();
  std::lock_guard lock(a.mutex);
  std::size_t n = 0;
  for (const auto& c : a.list)
    if (c.kind == kind) ++n;
  return n;
}

}  // namespace libtovarind::ipc
