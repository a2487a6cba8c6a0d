// Checks around the requests that change settings with effects beyond the configuration store.
// Each check takes a snapshot before the change and acts on the difference when it ends:
//
// - `RestartCheck` watches the settings that the rendezvous connection and the audio service
//   depend on, and requests their restart when one of them changed;
// - `TransportModeCheck` watches whether the service connects directly or through a proxy or
//   WebSocket, and hands the old mode to the probes, which decide whether to measure again.
//
// Both are guards: they end in their destructor, so they also end when a request's handling is
// torn down while its reply is being written. Declare the restart check first and the transport
// check second: locals end in reverse order, so the transport check ends first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvt_common/config/config.hpp"

namespace libtovarind::ipc {

// True when no proxy is set and "allow-websocket" is not exactly "Y" (kept with the settings).
using kvt_common::config::is_direct_transport;

// The value of "privacy-mode-impl-key" in a settings map, when the map has that key.
std::optional<std::string> privacy_mode_key_in(const kvt_common::config::OptionMap& options);

// The effective values of the restart-relevant settings at one moment.
struct RestartSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string api_server;

  static RestartSnapshot capture();
  bool operator==(const RestartSnapshot&) const = default;
};

// Compares the settings now with `before` and requests the restarts whose settings changed: the
// rendezvous connection (stop-service, servers in order, allow-websocket, api-server), then the
// audio service (audio-input), then the voice-call device (voice-call-input).
void finish_restart_check(const RestartSnapshot& before);

class RestartCheck {
 public:
  RestartCheck() : before_(RestartSnapshot::capture()) {}
  ~RestartCheck() { finish_restart_check(before_); }
  RestartCheck(const RestartCheck&) = delete;
  RestartCheck& operator=(const RestartCheck&) = delete;

 private:
  RestartSnapshot before_;
};

class TransportModeCheck {
 public:
  TransportModeCheck() : was_direct_(is_direct_transport()) {}
  ~TransportModeCheck();
  TransportModeCheck(const TransportModeCheck&) = delete;
  TransportModeCheck& operator=(const TransportModeCheck&) = delete;

  bool was_direct() const { return was_direct_; }

 private:
  bool was_direct_;
};

}  // namespace libtovarind::ipc
