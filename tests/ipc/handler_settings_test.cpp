// Requests that change settings: the reply, then the transport check, then the restart check,
// also when the connection is lost on the way.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "handler_test_util.hpp"
#include "ipc/handler.hpp"
#include "ipc/handler_state.hpp"
#include "kvt_common/config/config.hpp"
#include "privacy_mode.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"
#include "support/test_env.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
using namespace libtovarind::ipc;
using handler_test::HandlerHarness;
using handler_test::json;
using kvt_test::capture_logs;
using Level = kvt_common::log::Level;
using Lines = std::vector<std::string>;

namespace {

const std::string kServerRestart = "libtovarind::rendezvous_mediator: server restart";
const std::string kAudioRestart =
    "libtovarind::server::audio_service: restart the audio service, freezing now...";
const std::string kSocksUpdated = "libtovarind::ipc: socks updated";
// A change of the transport mode starts the probe threads; here it only notes that it would,
// in the same log, so that its place among the other effects shows.
const std::string kProbesStarted = "test: probe threads started";
const std::string kToWebsocket = kProbesStarted;
const std::string kToDirect = kProbesStarted;

const Socks5Server kProxy{"socks5://127.0.0.1:1080", "user", "secret"};

Data options(TextMap map) { return Data{data::Options{std::move(map)}}; }
const std::string kOptionsAck = R"({"t":"Options","c":null})";

}  // namespace

class HandlerSettingsTest : public ::testing::Test {
 protected:
  kvt_test::ScopedProbeStarter probes_{[] {
    capture_logs().log({Level::Debug, "test", "", 0, "probe threads started"});
  }};
};

TEST_F(HandlerSettingsTest, OptionsSetTheSettingsThenRestartWhatChanged) {
  struct Case {
    const char* name;
    TextMap before;
    TextMap request;
    Lines lines;  // Debug and above, after the reply
  };
  const Case cases[] = {
      {"same as stored", {{"audio-input", "mic"}}, {{"audio-input", "mic"}}, {}},
      {"only audio input", {}, {{"audio-input", "mic"}}, {kAudioRestart}},
      {"websocket on with no proxy", {}, {{"allow-websocket", "Y"}}, {kToWebsocket, kServerRestart}},
      {"websocket off again", {{"allow-websocket", "Y"}}, {}, {kToDirect, kServerRestart}},
      {"voice call input", {}, {{"voice-call-input", "headset"}}, {kAudioRestart}},
      {"audio and voice call input",
       {},
       {{"audio-input", "mic"}, {"voice-call-input", "headset"}},
       {kAudioRestart, kAudioRestart}},
      {"servers reordered",
       {{"rendezvous-servers", "a.example,b.example"}},
       {{"rendezvous-servers", "b.example,a.example"}},
       {kServerRestart}},
      {"settings left out disappear", {{"stop-service", "Y"}, {"theme", "dark"}}, {},
       {kServerRestart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    cfg::set_serial(4);  // the server list comes from the settings
    cfg::set_options(c.before);
    set_voice_call_input_device(std::nullopt, true);
    HandlerHarness h;
    auto& logs = capture_logs();
    logs.clear();
    EXPECT_EQ(h.reply(options(c.request)), kOptionsAck);
    EXPECT_EQ(logs.lines_at_least(Level::Debug), c.lines);
    EXPECT_EQ(cfg::config2_snapshot().options, c.request);
  }
}

TEST_F(HandlerSettingsTest, UnchangedOptionsRaiseNoFlag) {
  kvt_test::TempHome home;
  cfg::set_options({{"audio-input", "mic"}});
  HandlerHarness h;
  auto& logs = capture_logs();
  EXPECT_EQ(h.reply(options({{"audio-input", "mic"}})), kOptionsAck);
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_EQ(libtovarind::rendezvous_mediator::restart_flags(), (std::array{false, false}));
  EXPECT_FALSE(libtovarind::server::audio_service::restart_requested());
}

TEST_F(HandlerSettingsTest, VoiceCallInputFromOptionsBecomesTheDevice) {
  kvt_test::TempHome home;
  HandlerHarness h;
  h.reply(options({{"voice-call-input", "headset"}}));
  EXPECT_EQ(get_voice_call_input_device(), std::optional<std::string>("headset"));
  EXPECT_TRUE(libtovarind::server::audio_service::restart_requested());
}

namespace {

// Notes what the settings said when privacy mode was switched.
struct RecordingImpl : libtovarind::privacy_mode::PrivacyModeImpl {
  explicit RecordingImpl(std::string k) : key(std::move(k)) {}
  kvt_common::Result<void> turn_off_privacy(std::int32_t, PrivacyModeState) override { return {}; }
  std::string impl_key() const override { return key; }
  std::string key;
};

}  // namespace

TEST_F(HandlerSettingsTest, PrivacyModeIsSwitchedBeforeTheSettingsAreStored) {
  kvt_test::TempHome home;
  std::vector<std::string> seen;  // (key, stored value of the key at that moment)
  for (std::string key : {"", "impl-b"}) {
    libtovarind::privacy_mode::register_creator(key, [&seen](const std::string& k) {
      seen.push_back(k + "=" + cfg::get_option("privacy-mode-impl-key"));
      return std::make_unique<RecordingImpl>(k);
    });
  }
  HandlerHarness h;
  EXPECT_EQ(h.reply(options({{"privacy-mode-impl-key", "impl-b"}})), kOptionsAck);
  // Even the empty text is a key to switch to.
  EXPECT_EQ(h.reply(options({{"privacy-mode-impl-key", ""}})), kOptionsAck);
  // No key in the map: nothing is switched.
  EXPECT_EQ(h.reply(options({{"theme", "dark"}})), kOptionsAck);
  // The first is the implementation in place at first use, made before anything was stored.
  EXPECT_EQ(seen, (std::vector<std::string>{"=", "impl-b=", "=impl-b"}));
}

TEST_F(HandlerSettingsTest, SocksIsStoredWithoutReplyAndAlwaysRestarts) {
  struct Case {
    const char* name;
    std::optional<Socks5Server> before;
    Socks5Server request;
    std::optional<Socks5Server> after;
    Lines lines;
  };
  const Case cases[] = {
      {"same as stored", kProxy, kProxy, kProxy, {kServerRestart, kSocksUpdated}},
      {"a new proxy", std::nullopt, kProxy, kProxy,
       {kServerRestart, kSocksUpdated, kToWebsocket}},
      {"empty address clears it", kProxy, Socks5Server{"", "user", "secret"}, std::nullopt,
       {kServerRestart, kSocksUpdated, kToDirect}},
      {"empty address with nothing stored", std::nullopt, Socks5Server{}, std::nullopt,
       {kServerRestart, kSocksUpdated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    cfg::set_socks(c.before);
    HandlerHarness h;
    auto& logs = capture_logs();
    logs.clear();
    EXPECT_EQ(h.reply(Data{data::Socks{c.request}}), std::nullopt);
    EXPECT_EQ(cfg::get_socks(), c.after);
    EXPECT_EQ(logs.lines_at_least(Level::Debug), c.lines);
  }
  EXPECT_EQ(libtovarind::rendezvous_mediator::restart_flags(), (std::array{true, true}));
}

TEST_F(HandlerSettingsTest, SyncConfigReplacesBothRecordsThenRestarts) {
  kvt_test::TempHome home;
  // The main record makes an id when it is first loaded.
  kvt_test::PinnedHardwareAddress address;
  HandlerHarness h;
  cfg::Config config = cfg::config_snapshot();
  config.salt = "synced";
  cfg::Config2 config2 = cfg::config2_snapshot();
  config2.options = {{"stop-service", "Y"}};
  config2.nat_type = 1;
  auto& logs = capture_logs();
  EXPECT_EQ(h.reply(Data{data::SyncConfig{ConfigPair{config, config2}}}),
            R"({"t":"SyncConfig","c":null})");
  EXPECT_EQ(logs.lines_at_least(Level::Debug), (Lines{kServerRestart}));
  EXPECT_EQ(cfg::get_salt(), "synced");
  EXPECT_EQ(cfg::get_nat_type(), 1);
  EXPECT_EQ(cfg::get_option("stop-service"), "Y");

  // The same records again change nothing and restart nothing.
  logs.clear();
  EXPECT_EQ(h.reply(Data{data::SyncConfig{ConfigPair{cfg::config_snapshot(), cfg::config2_snapshot()}}}),
            R"({"t":"SyncConfig","c":null})");
  EXPECT_TRUE(logs.entries().empty());
}

TEST_F(HandlerSettingsTest, ChecksEndInOrderWhenTheClientHasGone) {
  kvt_test::TempHome home;
  HandlerHarness h;
  h.client().socket().close();
  auto& logs = capture_logs();
  EXPECT_EQ(h.reply(options({{"allow-websocket", "Y"}, {"audio-input", "mic"}})), std::nullopt);
  auto lines = logs.entries();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, Level::Debug);
  EXPECT_EQ(lines[0].file, "src/ipc/handler.cpp");
  EXPECT_EQ(logs.lines_at_least(Level::Debug),
            (Lines{logs.lines_at_least(Level::Debug)[0], kToWebsocket, kServerRestart,
                   kAudioRestart}));
  EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
}

TEST_F(HandlerSettingsTest, ChecksEndInOrderWhenTheReplyIsCancelled) {
  kvt_test::TempHome home;
  HandlerHarness h;
  // Fill the connection so the reply cannot be written: the client never reads.
  auto& socket = h.server().socket();
  socket.non_blocking(true);
  const std::string filler(65536, 'x');
  boost::system::error_code ec;
  while (!ec) socket.write_some(asio::buffer(filler), ec);
  ASSERT_EQ(ec, asio::error::would_block);

  auto& logs = capture_logs();
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(h.context(),
                 handle_request(options({{"allow-websocket", "Y"}, {"audio-input", "mic"}}),
                                h.server()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                   finished = true;
                 }));
  h.context().run_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(finished);  // waiting to write the reply
  EXPECT_TRUE(logs.entries().empty());

  cancel.emit(asio::cancellation_type::terminal);
  h.context().restart();
  h.context().run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(finished);
  Lines after;
  for (const auto& l : logs.lines_at_least(Level::Debug))
    if (l.rfind("libtovarind::ipc:", 0) != 0) after.push_back(l);
  EXPECT_EQ(after, (Lines{kToWebsocket, kServerRestart, kAudioRestart}));
}

TEST_F(HandlerSettingsTest, ChecksEndInOrderWhenTheConnectionTaskIsDestroyedMidReply) {
  kvt_test::TempHome home;
  auto ctx = std::make_unique<asio::io_context>(1);
  UnixSocket server(*ctx), client(*ctx);
  asio::local::connect_pair(server, client);
  server.non_blocking(true);
  const std::string filler(65536, 'x');
  boost::system::error_code ec;
  while (!ec) server.write_some(asio::buffer(filler), ec);
  const int client_fd = client.release();  // kept open, never read

  auto& logs = capture_logs();
  // The connection task owns its stream, as the server's tasks do.
  auto task = [](IpcStream stream, Data request) -> asio::awaitable<void> {
    co_await handle_request(std::move(request), stream);
  };
  asio::co_spawn(*ctx, task(IpcStream(std::move(server)),
                            options({{"allow-websocket", "Y"}, {"audio-input", "mic"}})),
                 asio::detached);
  ctx->run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logs.entries().empty());
  ctx.reset();  // the runtime goes away with the task suspended in the middle of the reply
  ::close(client_fd);
  EXPECT_EQ(logs.lines_at_least(Level::Debug),
            (Lines{kToWebsocket, kServerRestart, kAudioRestart}));
}
