// Process-wide values that the request handler keeps besides the configuration store. Each is
// built on first use and guarded on its own; accessors copy values out.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace libtovarind::ipc {

// The voice-call input device, in memory only; none at start.
std::optional<std::string> get_voice_call_input_device();
// Stores `device` unless it equals the stored value (or, without `force`, a device is already
// stored); a change asks the audio service to restart.
void set_voice_call_input_device(std::optional<std::string> device, bool force);

// Switch-sides requests by peer id: when each was made and the UUID it was answered with.
using SwitchSidesEntry = std::pair<std::chrono::steady_clock::time_point, boost::uuids::uuid>;
void record_switch_sides_request(const std::string& peer_id, boost::uuids::uuid uuid);
std::map<std::string, SwitchSidesEntry> switch_sides_requests_snapshot();

// Authorised connections of this process by kind; this service never adds one.
std::size_t authorized_connection_count(int kind);

}  // namespace libtovarind::ipc
