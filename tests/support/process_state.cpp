// Linked into every test program: each test ends with the process-wide settings and flags put
// back as they were when it started, so that the tests of one program pass in any order and
// run together as well as each in a process of its own. (The configuration records follow the
// temporary home, support/test_env.hpp; captured logs start empty, support/capture_log.cpp.)
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/ipv6_detection.hpp"
#include "ipc/handler_state.hpp"
#include "keymote/macos/macos_impl.hpp"
#include "pixora/common/hwcodec_check.hpp"
#include "pixora/common/hwcodec_store.hpp"
#include "privacy_mode.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/settings.hpp"
#include "platform/peer_check.hpp"
#include "rendezvous_mediator.hpp"
#include "server/input_service.hpp"
#include "server/audio_service.hpp"

namespace {

namespace cfg = kvt_common::config;

std::vector<cfg::SettingsMap*> settings_maps() {
  return {&cfg::override_settings(),         &cfg::default_settings(),
          &cfg::override_local_settings(),   &cfg::default_local_settings(),
          &cfg::override_display_settings(), &cfg::default_display_settings(),
          &cfg::builtin_settings(),          &cfg::fixed_settings()};
}

class RestoreProcessState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    maps_.clear();
    for (cfg::SettingsMap* map : settings_maps()) maps_.push_back(map->snapshot());
    primary_ = cfg::primary_rendezvous_server();
    secondary_ = cfg::secondary_rendezvous_server();
    voice_call_input_ = libtovarind::ipc::get_voice_call_input_device();
    rendezvous_flags_ = libtovarind::rendezvous_mediator::restart_flags();
    audio_flag_ = libtovarind::server::audio_service::restart_requested();
    latencies_were_empty_ = cfg::server_latencies_snapshot().empty();
    trusted_directory_ = libtovarind::platform::trusted_program_directory();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto maps = settings_maps();
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (maps[i]->snapshot() == maps_[i]) continue;
      maps[i]->clear();
      for (auto& [key, value] : maps_[i]) maps[i]->insert(key, value);
    }
    cfg::set_primary_rendezvous_server(primary_);
    cfg::set_secondary_rendezvous_server(secondary_);
    if (libtovarind::ipc::get_voice_call_input_device() != voice_call_input_)
      libtovarind::ipc::set_voice_call_input_device(voice_call_input_, true);
    // Flags only ever rise while the service runs; one raised by the test is lowered again.
    if (rendezvous_flags_ == std::array{false, false})
      libtovarind::rendezvous_mediator::clear_restart_flags_for_testing();
    if (!audio_flag_) libtovarind::server::audio_service::clear_restart_flag_for_testing();
    if (latencies_were_empty_) cfg::clear_server_latencies();
    if (libtovarind::platform::trusted_program_directory() != trusted_directory_)
      libtovarind::platform::set_trusted_program_directory(trusted_directory_);
    // Set up at first use, once per process: the next test finds them as a new process would.
    libtovarind::privacy_mode::forget_for_testing();
    pixora::common::hwcodec::forget_check_for_testing();
    pixora::common::hwcodec::forget_config_for_testing();
    keymote::macos::macos_impl::forget_input_injector_for_testing();
    libtovarind::server::input_service::forget_exit_release_for_testing();
    libtovarind::common::public_ipv6_state().forget_for_testing();
  }

  std::vector<cfg::SettingsValues> maps_;
  std::string primary_, secondary_;
  std::optional<std::string> voice_call_input_;
  std::array<bool, 2> rendezvous_flags_{};
  bool audio_flag_ = false;
  bool latencies_were_empty_ = true;
  std::string trusted_directory_;
};

const bool added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
  return true;
}();

}  // namespace
