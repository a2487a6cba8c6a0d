// The restart checks and the voice-call device on their own, against the configuration store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ignored_error.hpp"
#include "handler_test_util.hpp"
#include "ipc/handler_state.hpp"
#include "ipc/restart_check.hpp"
#include "kvt_common/config/config.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
namespace ipc = libtovarind::ipc;
using kvt_test::capture_logs;
using Level = kvt_common::log::Level;

namespace {

// The tests compare captured lines whole, as log target, colon and message, so a changed wording
// or target in the logging code must be repeated here.
const std::string kServerRestart = "libtovarind::rendezvous_mediator: server restart";
const std::string kAudioRestart =
    "libtovarind::server::audio_service: restart the audio service, freezing now...";

}  // namespace

// The check compares the settings as they stand when it is built with those in force when its
// scope ends, and asks for restarts from its destructor. Each case stores `before`, builds the
// check, stores `after` and reads the log once the inner block has closed.
TEST(HandlerRestartCheckTest, RestartsFollowTheSettingsThatChanged) {
  struct Case {
    const char* name;
    cfg::OptionMap before;
    cfg::OptionMap after;
    std::vector<std::string> lines;
    bool rendezvous_flags;
    bool audio_flag;
  };
  // `lines` fixes the number and the order of the requests: the rendezvous line comes before the
  // audio line when both are due. Audio input and voice call input each ask for their own audio
  // restart, so changing both gives two equal lines, while two rendezvous settings give one.
  const Case cases[] = {
      {"nothing changed", {{"audio-input", "mic"}}, {{"audio-input", "mic"}}, {}, false, false},
      {"an unrelated key", {}, {{"theme", "dark"}}, {}, false, false},
      {"audio input", {}, {{"audio-input", "mic"}}, {kAudioRestart}, false, true},
      {"stop-service", {}, {{"stop-service", "Y"}}, {kServerRestart}, true, false},
      {"allow-websocket", {{"allow-websocket", "N"}}, {}, {kServerRestart}, true, false},
      {"api-server", {}, {{"api-server", "http://127.0.0.1"}}, {kServerRestart}, true, false},
      {"custom server", {}, {{"custom-rendezvous-server", "127.0.0.1"}}, {kServerRestart}, true,
       false},
      {"servers reordered",
       {{"rendezvous-servers", "a.example,b.example"}},
       {{"rendezvous-servers", "b.example,a.example"}},
       {kServerRestart},
       true,
       false},
      // Several rendezvous settings at once still make one restart request.
      {"two rendezvous settings",
       {},
       {{"stop-service", "Y"}, {"api-server", "x"}},
       {kServerRestart},
       true,
       false},
      {"voice call input", {}, {{"voice-call-input", "headset"}}, {kAudioRestart}, false, true},
      {"audio and voice",
       {},
       {{"audio-input", "mic"}, {"voice-call-input", "headset"}},
       {kAudioRestart, kAudioRestart},
       false,
       true},
      {"everything",
       {},
       {{"audio-input", "mic"}, {"stop-service", "Y"}},
       {kServerRestart, kAudioRestart},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    // The server list is read from the settings only for a serial above 3.
    cfg::set_serial(4);
    cfg::set_options(c.before);
    // Fresh settings are not enough to start afresh. If the device kept "headset" from the voice
    // call case, the later case that sets both inputs would see no device change and log one audio
    // line in place of two.
    ipc::set_voice_call_input_device(std::nullopt, true);  // process-wide: reset per case
    auto& logs = capture_logs();
    logs.clear();
    {
      ipc::RestartCheck check;
      cfg::set_options(c.after);
    }
    EXPECT_EQ(logs.lines_at_least(Level::Info), c.lines);
    // The flags never go back to false, so only a raised flag can be checked per case.
    if (c.rendezvous_flags) {
      EXPECT_EQ(libtovarind::rendezvous_mediator::restart_flags(), (std::array{true, true}));
    }
    if (c.audio_flag) {
      EXPECT_TRUE(libtovarind::server::audio_service::restart_requested());
    }
  }
}

TEST(HandlerRestartCheckTest, NothingHappensWithoutAChange) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  { ipc::RestartCheck check; }
  EXPECT_TRUE(logs.lines_at_least(Level::Info).empty());
  // The two flag checks need a process in which no earlier test has asked for a restart, because
  // nothing here lowers the flags again.
  EXPECT_EQ(libtovarind::rendezvous_mediator::restart_flags(), (std::array{false, false}));
  EXPECT_FALSE(libtovarind::server::audio_service::restart_requested());
  EXPECT_EQ(ipc::get_voice_call_input_device(), std::nullopt);
}

TEST(HandlerRestartCheckTest, ChangesHiddenByAnOverrideTriggerNothing) {
  kvt_test::TempHome home;
  cfg::override_settings().insert("audio-input", "forced");
  cfg::override_settings().insert("stop-service", "");
  auto& logs = capture_logs();
  {
    ipc::RestartCheck check;
    // The record is replaced as a whole with changed options, yet the check looks at the values in
    // force. For audio input that is "forced" both before and after, so the stored "mic" makes no
    // difference.
    cfg::Config2 changed = cfg::config2_snapshot();
    changed.options = {{"audio-input", "mic"}, {"stop-service", "Y"}};
    cfg::replace_config2(changed);
  }
  EXPECT_TRUE(logs.lines_at_least(Level::Info).empty());
}

TEST(HandlerRestartCheckTest, VoiceCallDeviceChangeStoresTheNewValue) {
  kvt_test::TempHome home;
  cfg::set_options({{"voice-call-input", "headset"}});
  // The device in use is kept apart from the stored option, so both are set to "headset" before
  // the option is removed.
  ipc::set_voice_call_input_device(std::string("headset"), true);
  auto& logs = capture_logs();
  logs.clear();  // only what the request logs, not the set-up
  {
    ipc::RestartCheck check;
    cfg::set_options({});
  }
  // The setting is gone, so the device becomes the empty text rather than none.
  EXPECT_EQ(ipc::get_voice_call_input_device(), std::optional<std::string>(""));
  EXPECT_EQ(logs.lines_at_least(Level::Info), (std::vector{kAudioRestart}));
}

// In each row a restart is expected exactly when `expected` differs from `stored`. Force decides
// whether a device already held may be replaced: "mic" then "usb" gives "usb" with it and "mic"
// without, but with none held the new device is taken either way.
TEST(HandlerRestartCheckTest, VoiceCallDeviceSetter) {
  using Device = std::optional<std::string>;
  struct Case {
    const char* name;
    Device stored;
    Device device;
    bool force;
    Device expected;
    bool restart;
  };
  const Case cases[] = {
      {"first device", std::nullopt, "mic", true, "mic", true},
      {"same device", "mic", "mic", true, "mic", false},
      {"other device", "mic", "usb", true, "usb", true},
      {"cleared", "mic", std::nullopt, true, std::nullopt, true},
      {"none again", std::nullopt, std::nullopt, true, std::nullopt, false},
      {"empty text is a device", std::nullopt, "", true, "", true},
      {"without force a stored device stays", "mic", "usb", false, "mic", false},
      {"without force the first device is stored", std::nullopt, "usb", false, "usb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the case's stored value by way of the setter itself.
    ipc::set_voice_call_input_device(std::string("\x01reset"), true);
    // This call has to be forced, or the reset text would stay in place as a device already held.
    ipc::set_voice_call_input_device(c.stored, true);
    auto& logs = capture_logs();
    logs.clear();
    ipc::set_voice_call_input_device(c.device, c.force);
    EXPECT_EQ(ipc::get_voice_call_input_device(), c.expected);
    EXPECT_EQ(logs.lines_at_least(Level::Info),
              c.restart ? std::vector{kAudioRestart} : std::vector<std::string>{});
  }
}

// The transport is direct only with no proxy stored and allow-websocket other than exactly "Y". A
// lower case "y" therefore leaves it direct, and a proxy or a "Y" alone is enough to end it.
TEST(HandlerRestartCheckTest, DirectTransportMeansNoProxyAndNoWebSocket) {
  struct Case {
    const char* name;
    std::optional<cfg::Socks5Server> socks;
    const char* allow_websocket;
    bool direct;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, "", true},
      {"websocket", std::nullopt, "Y", false},
      {"websocket lower case", std::nullopt, "y", true},
      {"websocket off", std::nullopt, "N", true},
      {"proxy", cfg::Socks5Server{"socks5://127.0.0.1:1080", "", ""}, "", false},
      {"proxy and websocket", cfg::Socks5Server{"http://127.0.0.1:3128", "", ""}, "Y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    cfg::set_socks(c.socks);
    cfg::set_option("allow-websocket", c.allow_websocket);
    EXPECT_EQ(ipc::is_direct_transport(), c.direct);
  }
}

// The optional tells a key that is absent from one whose value is empty, and the lookup heeds
// case: a capital P in the key finds nothing.
TEST(HandlerRestartCheckTest, PrivacyModeKeyIsFoundByExactKey) {
  EXPECT_EQ(ipc::privacy_mode_key_in({{"privacy-mode-impl-key", ""}}), std::optional<std::string>(""));
  EXPECT_EQ(ipc::privacy_mode_key_in({{"privacy-mode-impl-key", "x"}, {"a", "b"}}),
            std::optional<std::string>("x"));
  EXPECT_EQ(ipc::privacy_mode_key_in({{"Privacy-mode-impl-key", "x"}}), std::nullopt);
  EXPECT_EQ(ipc::privacy_mode_key_in({}), std::nullopt);
}

namespace libtovarind::ipc {
KVT_LOG_TARGET("libtovarind::ipc");
// The constant and the logging call share one source line so that __LINE__ has the same value in
// both. Breaking the line in two would make the recorded line differ from `ignore_line` and fail
// the test.
constexpr unsigned ignore_line = __LINE__; void ignore_for_test() { KVT_LOG_IGNORED("Os { code: 32, kind: BrokenPipe }"); }
}  // namespace libtovarind::ipc

TEST(HandlerRestartCheckTest, IgnoredErrorRecordNamesItsCallSite) {
  auto& logs = capture_logs();
  const unsigned line = libtovarind::ipc::ignore_line;
  libtovarind::ipc::ignore_for_test();
  auto lines = logs.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kvt_common::log::Level::Debug);
  EXPECT_EQ(lines[0].target, "libtovarind::ipc");
  EXPECT_EQ(lines[0].file, "tests/ipc/handler_restart_check_test.cpp");
  EXPECT_EQ(lines[0].line, line);
  const std::string prefix = "Os { code: 32, kind: BrokenPipe }, libtovarind::ipc:"
                             "tests/ipc/handler_restart_check_test.cpp:" + std::to_string(line) + ":";
  EXPECT_EQ(lines[0].message.substr(0, prefix.size()), prefix);
  // After the line comes one more number, checked only to be above zero. std::stoul throws when no
  // digits follow the prefix, which fails the test too.
  EXPECT_GT(std::stoul(lines[0].message.substr(prefix.size())), 0u);
}
