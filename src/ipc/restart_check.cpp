/*
 * Settings are read twice, before and after a request's work, and a difference leads to a restart
 * of what depends on that setting. RestartCheck captures on construction and compares on
 * destruction, while TransportModeCheck carries a single flag to its destructor. Both readings
 * come from the configuration store, so a change counts whichever code wrote it.
 */
#include "ipc/restart_check.hpp"

#include "common/probes.hpp"
#include "ipc/handler_state.hpp"
#include "kvt_common/config/config.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"

namespace libtovarind::ipc {

namespace config = kvt_common::config;

// A key present with an empty value yields an empty string, not nullopt, so the two cases stay
// distinct.
std::optional<std::string> privacy_mode_key_in(const config::OptionMap& options) {
  auto it = options.find("privacy-mode-impl-key");
  if (it == options.end()) return std::nullopt;
  return std::string(it->second);
}

RestartSnapshot RestartSnapshot::capture() {
  RestartSnapshot s;
  s.stop_service = config::get_option("stop-service");
  s.rendezvous_servers = config::get_rendezvous_servers();
  s.audio_input = config::get_option("audio-input");
  s.voice_call_input = config::get_option("voice-call-input");
  s.allow_websocket = config::get_option("allow-websocket");
  s.api_server = config::get_option("api-server");
  return s;
}

void finish_restart_check(const RestartSnapshot& before) {
  // Stops at the first difference: one restart request is enough.
  const bool rendezvous_changed =
      config::get_option("stop-service") != before.stop_service ||
      config::get_rendezvous_servers() != before.rendezvous_servers ||
      config::get_option("allow-websocket") != before.allow_websocket ||
      config::get_option("api-server") != before.api_server;
  if (rendezvous_changed) rendezvous_mediator::restart();

  // Tested apart from the rendezvous settings, so one request can cause both restarts.
  if (config::get_option("audio-input") != before.audio_input) server::audio_service::restart();

  // One reading serves both the comparison and the move into the setter.
  std::string voice_call_input = config::get_option("voice-call-input");
  if (voice_call_input != before.voice_call_input)
    set_voice_call_input_device(std::move(voice_call_input), true);
}

TransportModeCheck::~TransportModeCheck() { common::restart_probes_on_mode_change(was_direct_); }

}  // namespace libtovarind::ipc
