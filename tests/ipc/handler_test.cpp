// The request handler's dispatch table: what each request answers, through a real socket.
#include "ipc/handler.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "handler_test_util.hpp"
#include "ipc/handler_dispatch.hpp"
#include "ipc/handler_state.hpp"
#include "kvt_common/build_settings.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/paths.hpp"
#include "platform/macos/service.hpp"
#include "pixora/common/hwcodec_store.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using namespace libtovarind::ipc;
using handler_test::HandlerHarness;
using handler_test::json;
using kvt_test::capture_logs;
using Level = kvt_common::log::Level;

namespace {

using OptText = std::optional<std::string>;

// A Config message without a value is a read; the handler looks the name up and answers with the
// same message, value filled in.
Data config_read(std::string name) { return Data{data::Config{std::move(name), std::nullopt}}; }
// The same message with a value is a write. Successful writes send no reply, so the tests look for
// their effect in the config store and in the log.
Data config_set(std::string name, std::string value) {
  return Data{data::Config{std::move(name), std::move(value)}};
}
// Builds the reply as JSON text because the harness returns raw text. Passing nullopt gives the
// answer for a name that has no value, a JSON null in the second place.
OptText config_reply(std::string name, OptText value) {
  return json(Data{data::Config{std::move(name), std::move(value)}});
}

}  // namespace

// A dropped request shows as nullopt from the harness: the handler has run to its end and no bytes
// are waiting on the client socket. The log is checked as well, so a request that is refused with
// a message does not count as dropped.
TEST(HandlerTest, RequestsThatAreDroppedWithoutReplyOrLog) {
  kvt_test::TempHome home;
  // The codec check would start a child of this test program; switched off, it does nothing.
  cfg::set_option("enable-hwcodec", "N");
  HandlerHarness h;
  // Some types here are answered in other tests when their payload differs. VideoConnCount,
  // SocksWs and ConfirmedKey get a reply when empty but not when they carry a value, and the
  // restore token reacts to "get" and "clear" but not to "set" or "GET". The names hide_cm,
  // fingerprint and rendezvous_servers can be read, yet setting them is dropped without the
  // "updated" line that settable items log.
  const std::vector<Data> requests = {
      Data{data::Login{}},
      Data{data::ChatMessage{"hello"}},
      Data{data::SwitchPermission{"keyboard", true}},
      Data{data::Authorize{}},
      Data{data::UserSid{7}},
      Data{data::ConfirmedKey{std::pair{Bytes{1}, Bytes{2}}}},
      Data{data::RawMessage{Bytes{1, 2, 3}}},
      Data{data::FS{fs::ReadDir{"/tmp", false}}},
      Data{data::Test{}},
      Data{data::ClipboardFileEnabled{true}},
      Data{data::PrivacyModeState{1, PrivacyModeState::OffByPeer, "x"}},
      Data{data::TestRendezvousServer{}},
      Data{data::Keyboard{DataKeyboard{keyboard::Sequence{"abc"}}}},
      Data{data::KeyboardResponse{DataKeyboardResponse{keyboard_response::GetKeyState{true}}}},
      Data{data::Mouse{DataMouse{mouse::MoveTo{1, 2}}}},
      Data{data::Control{DataControl{control::Resolution{0, 1, 0, 1}}}},
      Data{data::Theme{"dark"}},
      Data{data::Language{"en"}},
      Data{data::Empty{}},
      Data{data::Disconnected{}},
      Data{data::DataPortableService{DataPortableService{portable_service::Ping{}}}},
      Data{data::SwitchSidesBack{}},
      Data{data::UrlLink{"x://y"}},
      Data{data::VoiceCallIncoming{}},
      Data{data::StartVoiceCall{}},
      Data{data::VoiceCallResponse{true}},
      Data{data::CloseVoiceCall{"x"}},
      Data{data::FileTransferLog{"a", "b"}},
      Data{data::CmErr{"x"}},
      Data{data::CheckHwcodec{}},
      Data{data::VideoConnCount{3}},
      Data{data::WaylandScreencastRestoreToken{"enable-udp-punch", "set"}},
      Data{data::WaylandScreencastRestoreToken{"enable-udp-punch", "GET"}},
      Data{data::InstallOption{std::pair{std::string("a"), std::string("b")}}},
      Data{data::ControllingSessionCount{2}},
      Data{data::SocksWs{std::pair{std::optional<Socks5Server>{}, std::string("Y")}}},
      config_set("no-such-item", "x"),
      config_set("hide_cm", "true"),
      config_set("fingerprint", "x"),
      config_set("rendezvous_servers", "a.example"),
  };
  auto& logs = capture_logs();
  for (const auto& request : requests) {
    // All requests share one loop, so the trace names the failing one by its JSON.
    SCOPED_TRACE(json(request));
    EXPECT_EQ(h.reply(request), std::nullopt);
  }
  // entries() includes debug records, so even a debug note about a dropped request fails the test.
  for (const auto& line : logs.entries()) {
    // The latency-test stub notes on its own thread that it measured nothing; nothing else.
    if (line.target == "libtovarind::common::probes") continue;
    ADD_FAILURE() << line.target << ": " << line.message;
  }
  // An unknown item name must not end up in the general options under that same name.
  EXPECT_EQ(cfg::get_option("no-such-item"), "");
}

// With a fresh home nothing is stored yet, so each answer is the empty or zero form. Several
// requests come with a payload to show that it is neither stored nor echoed: ClickTime 1234 and
// NatType 2 both come back as 0.
TEST(HandlerTest, FixedAnswers) {
  kvt_test::TempHome home;
  HandlerHarness h;
  // The expected text is built from the same path and user lookups at run time, since the home
  // directory and the user differ between machines. That alone would not notice a wrong log
  // directory, hence the separate check for /Library/Logs/ at the end.
  const std::string system_info =
      "log_path: " + cfg::log_dir() + ", config: " + cfg::config_file_path("") +
      ", username: " + libtovarind::platform::macos::current_user_name();
  const std::vector<std::pair<Data, Data>> cases = {
      {Data{data::SystemInfo{}}, Data{data::SystemInfo{system_info}}},
      {Data{data::SystemInfo{"ignored"}}, Data{data::SystemInfo{system_info}}},
      {Data{data::ClickTime{}}, Data{data::ClickTime{0}}},
      {Data{data::ClickTime{1234}}, Data{data::ClickTime{0}}},
      {Data{data::MouseMoveTime{-5}}, Data{data::MouseMoveTime{0}}},
      {Data{data::OnlineStatus{}}, Data{data::OnlineStatus{std::pair{std::int64_t{0}, false}}}},
      {Data{data::OnlineStatus{std::pair{std::int64_t{9}, true}}},
       Data{data::OnlineStatus{std::pair{std::int64_t{0}, false}}}},
      {Data{data::NatType{}}, Data{data::NatType{0}}},
      {Data{data::NatType{2}}, Data{data::NatType{0}}},
      {Data{data::ConfirmedKey{}}, Data{data::ConfirmedKey{}}},
      {Data{data::Socks{}}, Data{data::Socks{}}},
      {Data{data::VideoConnCount{}}, Data{data::VideoConnCount{0}}},
      {Data{data::HwCodecConfig{}}, Data{data::HwCodecConfig{}}},
      {Data{data::SocksWs{}},
       Data{data::SocksWs{std::pair{std::optional<Socks5Server>{}, std::string()}}}},
      {Data{data::Options{}}, Data{data::Options{TextMap{}}}},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(json(request));
    EXPECT_EQ(h.reply(request), json(expected));
  }
  EXPECT_NE(system_info.find("/Library/Logs/"), std::string::npos);
}

// Fills each store first and then reads it back through the handler, the counterpart of the empty
// answers above.
TEST(HandlerTest, AnswersFollowTheStore) {
  kvt_test::TempHome home;
  HandlerHarness h;
  // Three layers are merged in the Options reply. A default shows up when nothing is stored under
  // its name, and an override beats the stored value, so "forced" reads "o" and not "hidden".
  cfg::default_settings().insert("from-default", "d");
  cfg::override_settings().insert("forced", "o");
  cfg::set_options({{"stored", "s"}, {"forced", "hidden"}, {"allow-websocket", "Y"}});
  cfg::set_socks(Socks5Server{"socks5://127.0.0.1:1080", "u", "p"});
  cfg::set_nat_type(2);
  // Two servers with different latencies make the choice visible: the OnlineStatus reply below
  // carries 700, not 40 and not a sum.
  cfg::update_server_latency("a.example", 40);
  cfg::update_server_latency("b.example", 700);
  pixora::common::hwcodec::set_config(R"({"signature":"sig","ram_encode":[],"ram_decode":[]})");

  EXPECT_EQ(h.reply(Data{data::Options{}}),
            json(Data{data::Options{TextMap{{"allow-websocket", "Y"},
                                            {"forced", "o"},
                                            {"from-default", "d"},
                                            {"stored", "s"}}}}));
  EXPECT_EQ(h.reply(Data{data::Socks{}}),
            json(Data{data::Socks{Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}}}));
  // SocksWs joins two sources in one reply: the stored proxy and the allow-websocket option, which
  // was set to "Y" above. With neither stored, the pair is an absent proxy and an empty string.
  EXPECT_EQ(h.reply(Data{data::SocksWs{}}),
            json(Data{data::SocksWs{std::pair{
                std::optional<Socks5Server>{Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}},
                std::string("Y")}}}));
  EXPECT_EQ(h.reply(Data{data::NatType{}}), json(Data{data::NatType{2}}));
  EXPECT_EQ(h.reply(Data{data::OnlineStatus{}}),
            json(Data{data::OnlineStatus{std::pair{std::int64_t{700}, false}}}));
  // The expected value is the store's own JSON and not the literal passed in, so the test does not
  // depend on how the store formats it.
  EXPECT_EQ(h.reply(Data{data::HwCodecConfig{}}),
            json(Data{data::HwCodecConfig{pixora::common::hwcodec::get_config_json()}}));
  // Guards the comparison above, which would also hold if both sides were empty.
  EXPECT_NE(h.reply(Data{data::HwCodecConfig{}}), json(Data{data::HwCodecConfig{}}));

  // A whole-record read carries both records as the store holds them.
  EXPECT_EQ(h.reply(Data{data::SyncConfig{}}),
            json(Data{data::SyncConfig{ConfigPair{cfg::config_snapshot(), cfg::config2_snapshot()}}}));
}

// One message type serves both directions: with text it stores the codec configuration silently,
// without text it reads it back.
TEST(HandlerTest, HwCodecConfigIsStoredWithoutReply) {
  kvt_test::TempHome home;
  HandlerHarness h;
  const std::string text = R"({"signature":"abc","ram_encode":[],"ram_decode":[]})";
  EXPECT_EQ(h.reply(Data{data::HwCodecConfig{text}}), std::nullopt);
  EXPECT_EQ(h.reply(Data{data::HwCodecConfig{}}),
            json(Data{data::HwCodecConfig{pixora::common::hwcodec::get_config_json()}}));
  // Reading back matching text would also work if the write had been lost and both sides were
  // empty; this flag shows that the write arrived.
  EXPECT_TRUE(pixora::common::hwcodec::config_was_set());
}

// Both answers are null until the key is confirmed. Afterwards ConfirmedKey returns the whole
// pair, and fingerprint is computed from the pair's second half.
TEST(HandlerTest, ConfirmedKeyAndFingerprintNeedAConfirmedKey) {
  kvt_test::TempHome home;
  HandlerHarness h;
  EXPECT_EQ(h.reply(config_read("fingerprint")), config_reply("fingerprint", std::nullopt));
  EXPECT_EQ(h.reply(Data{data::ConfirmedKey{}}), json(Data{data::ConfirmedKey{}}));

  cfg::set_key_confirmed(true);
  const cfg::KeyPair pair = cfg::get_key_pair();
  // The pattern below relies on this length: 32 bytes are 64 hex digits, which make 16 groups of
  // four.
  ASSERT_EQ(pair.second.size(), 32u);
  EXPECT_EQ(h.reply(Data{data::ConfirmedKey{}}),
            json(Data{data::ConfirmedKey{std::pair{pair.first, pair.second}}}));
  auto fingerprint = h.reply(config_read("fingerprint"));
  EXPECT_EQ(fingerprint, config_reply("fingerprint", public_key_fingerprint(pair.second)));
  // Checks the text itself, because the comparison above uses the same formatting function for its
  // expected value. Fifteen groups followed by a space and one without make the 16.
  EXPECT_TRUE(std::regex_search(*fingerprint,
                                std::regex(R"re("fingerprint","([0-9a-f]{4} ){15}[0-9a-f]{4}")re")))
      << *fingerprint;
}

// Two bytes form one group and a space stands between groups, with none at the end. An odd byte
// count leaves a short last group: 1, 35, 69, 103, 137 are 01 23 45 67 89 in hex and give "0123
// 4567 89".
TEST(HandlerTest, FingerprintGroupsHexDigitsInFours) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{0xab}, "ab"},
      {{0x01, 0x23}, "0123"},
      {{0x01, 0x23, 0x45}, "0123 45"},
      {{1, 35, 69, 103, 137}, "0123 4567 89"},
      {{0xff, 0x00, 0x10, 0x0f}, "ff00 100f"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(public_key_fingerprint(bytes), text);
  // 64 digits plus 15 separating spaces make 79 characters.
  EXPECT_EQ(public_key_fingerprint(Bytes(32, 0xee)).size(), 79u);
}

// Puts a distinct value behind each readable name, so a name wired to the wrong source gives a
// visible mismatch.
TEST(HandlerTest, NamedItemsAreRead) {
  kvt_test::TempHome home;
  HandlerHarness h;
  cfg::set_salt("salt42");
  cfg::set_unlock_pin("2468");
  cfg::set_permanent_password("Perm-pass-1");
  cfg::set_id("123456789");
  cfg::set_option("custom-rendezvous-server", "");
  set_voice_call_input_device(std::string("usb headset"), true);
  cfg::set_serial(4);
  cfg::set_option("rendezvous-servers", "a.example,b.example");
  // hide_cm is not stored under its own name. It is derived from options and reads "true" with
  // this set, where allow-hide-cm is "Y".
  cfg::set_options({{"rendezvous-servers", "a.example,b.example"},
                    {"approve-mode", "password"},
                    {"verification-method", "use-permanent-password"},
                    {"allow-hide-cm", "Y"}});
  cfg::update_server_latency("b.example", 5);  // the fastest becomes the stored server

  // An unknown name still gets a reply, with null as its value, whereas a write to an unknown name
  // is dropped. The rendezvous_server answer joins two things: the fastest server with :21116
  // added, then the configured list, so b.example appears twice. Trusted devices and the temporary
  // password are not set here, so their expected values come from the store.
  const std::vector<std::pair<std::string, OptText>> cases = {
      {"id", "123456789"},
      {"salt", "salt42"},
      {"hide_cm", "true"},
      {"unlock-pin", "2468"},
      {"trusted-devices", cfg::get_trusted_devices_json()},
      {"voice-call-input", "usb headset"},
      {"rendezvous_server", "b.example:21116,a.example,b.example"},
      {"rendezvous_servers", "a.example,b.example"},
      {"temporary-password", cfg::temporary_password()},
      {"permanent-password", "Perm-pass-1"},
      // Names are compared exactly.
      {"ID", std::nullopt},
      {"rendezvous-server", std::nullopt},
      {"hide-cm", std::nullopt},
      {"", std::nullopt},
      {"no such item", std::nullopt},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.reply(config_read(name)), config_reply(name, value));
  }

  // With allow-hide-cm at "N" the answer is the text "false", not null: the item exists and has a
  // value.
  cfg::set_options({{"rendezvous-servers", "a.example,b.example"}, {"allow-hide-cm", "N"}});
  EXPECT_EQ(h.reply(config_read("hide_cm")), config_reply("hide_cm", "false"));
  // An unset device, by contrast, reads as null and not as an empty string.
  set_voice_call_input_device(std::nullopt, true);
  EXPECT_EQ(h.reply(config_read("voice-call-input")), config_reply("voice-call-input", std::nullopt));
}

TEST(HandlerTest, NamedItemsAreSetAndLogged) {
  kvt_test::TempHome home;
  // The main record makes an id when it is first loaded.
  kvt_test::PinnedHardwareAddress address;
  HandlerHarness h;
  cfg::set_key_confirmed(true);
  const std::string old_temporary = cfg::temporary_password();
  auto& logs = capture_logs();

  const std::pair<std::string, std::string> sets[] = {
      {"id", "987654321"},         {"salt", "newsal"},
      {"unlock-pin", "1357"},      {"voice-call-input", "mic 2"},
      {"temporary-password", "ignored"}, {"permanent-password", "Other-pass-2"},
  };
  for (const auto& [name, value] : sets) EXPECT_EQ(h.reply(config_set(name, value)), std::nullopt);

  EXPECT_FALSE(cfg::get_key_confirmed());  // a new id drops the confirmation
  EXPECT_EQ(cfg::get_id(), "987654321");
  EXPECT_EQ(cfg::get_salt(), "newsal");
  EXPECT_EQ(cfg::get_unlock_pin(), "1357");
  EXPECT_EQ(get_voice_call_input_device(), OptText("mic 2"));
  EXPECT_NE(cfg::temporary_password(), "ignored");
  EXPECT_NE(cfg::temporary_password(), old_temporary);
  EXPECT_EQ(cfg::get_permanent_password(), "Other-pass-2");
  EXPECT_EQ(logs.lines_at_least(Level::Info),
            (std::vector<std::string>{
                "libtovarind::ipc: id updated", "libtovarind::ipc: salt updated",
                "libtovarind::ipc: unlock-pin updated",
                "libtovarind::server::audio_service: restart the audio service, freezing now...",
                "libtovarind::ipc: voice-call-input updated",
                "libtovarind::ipc: temporary-password updated",
                "libtovarind::ipc: permanent-password updated"}));
  // The values themselves never reach the log.
  for (const auto& line : logs.entries()) {
    EXPECT_EQ(line.message.find("Other-pass-2"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("1357"), std::string::npos) << line.message;
  }
}

// Writing the device that is already in use must not restart the audio service. The restart line
// from the previous test is therefore absent, while the update line still appears.
TEST(HandlerTest, VoiceCallInputAlreadyStoredOnlyLogsTheUpdate) {
  kvt_test::TempHome home;
  HandlerHarness h;
  set_voice_call_input_device(std::string("mic"), true);
  auto& logs = capture_logs();
  logs.clear();  // only what the request logs, not the set-up
  h.reply(config_set("voice-call-input", "mic"));
  EXPECT_EQ(logs.lines_at_least(Level::Info),
            (std::vector<std::string>{"libtovarind::ipc: voice-call-input updated"}));
}

// The "get" action reads a local option. The two punch keys have a default that depends on which
// rendezvous server is configured; other keys simply read as empty when unset.
TEST(HandlerTest, ScreencastRestoreTokenWithPunchDefault) {
  // A case without a stored value leaves the option unset, which is what brings the default into
  // play.
  struct Case {
    const char* name;
    std::string server;  // "custom-rendezvous-server"
    std::string key;
    OptText stored;
    std::string answer;
  };
  // A host below the public domain counts as the public service. Taking the domain from the build
  // settings keeps the case valid when that setting changes.
  const std::string public_server =
      "rs1." + std::string(kvt_common::build_settings::public_rendezvous_domain());
  const Case cases[] = {
      {"udp punch off by default", "127.0.0.1", "enable-udp-punch", std::nullopt, "N"},
      {"ipv6 punch off by default", "127.0.0.1", "enable-ipv6-punch", std::nullopt, "N"},
      {"on against the public service", public_server, "enable-udp-punch", std::nullopt, ""},
      {"stored value wins", "127.0.0.1", "enable-udp-punch", "Y", "Y"},
      {"stored value wins on the public service", public_server, "enable-ipv6-punch", "N", "N"},
      {"other keys have no default", "127.0.0.1", "restore-token", std::nullopt, ""},
      {"other keys are read", "127.0.0.1", "restore-token", "tok-1", "tok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home and harness for each case keep an option stored by one case from deciding the
    // next.
    kvt_test::TempHome home;
    HandlerHarness h;
    cfg::set_option("custom-rendezvous-server", c.server);
    if (c.stored) cfg::set_local_option(c.key, *c.stored);
    // The reply reuses the message, with the answer in the field that carried the action.
    EXPECT_EQ(h.reply(Data{data::WaylandScreencastRestoreToken{c.key, "get"}}),
              json(Data{data::WaylandScreencastRestoreToken{c.key, c.answer}}));
  }
}

// Clearing answers with an empty text, the same as reading an unset key.
TEST(HandlerTest, ScreencastRestoreTokenClear) {
  kvt_test::TempHome home;
  HandlerHarness h;
  cfg::set_local_option("restore-token", "tok-1");
  EXPECT_EQ(h.reply(Data{data::WaylandScreencastRestoreToken{"restore-token", "clear"}}),
            json(Data{data::WaylandScreencastRestoreToken{"restore-token", ""}}));
  EXPECT_EQ(cfg::get_local_option("restore-token"), "");
  // An empty read would also fit a key stored with an empty value, so the map itself is checked:
  // the entry must be gone.
  EXPECT_EQ(cfg::shared_local_config().value.options.count("restore-token"), 0u);
}

// Asks twice for the same peer, to see both that the identifiers differ and which one is
// remembered.
TEST(HandlerTest, SwitchSidesRequestAnswersAFreshUuidEachTime) {
  kvt_test::TempHome home;
  HandlerHarness h;
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::regex uuid_v4(
      R"re(\{"t":"SwitchSidesRequest","c":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::smatch first, second;
  auto a = h.reply(Data{data::SwitchSidesRequest{"peer-1"}});
  auto b = h.reply(Data{data::SwitchSidesRequest{"peer-1"}});
  // Stops the test on a mismatch, as the captured groups are used below. The match results point
  // into the reply strings, so a and b must stay alive until the last use.
  ASSERT_TRUE(a && std::regex_match(*a, first, uuid_v4)) << a.value_or("none");
  ASSERT_TRUE(b && std::regex_match(*b, second, uuid_v4)) << b.value_or("none");
  EXPECT_NE(first[1], second[1]);
  auto requests = switch_sides_requests_snapshot();
  // One entry for two requests: the later UUID replaces the earlier one for that peer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(boost::uuids::to_string(requests.at("peer-1").second), second[1].str());
}

// Covers removal of single devices and clearing of the whole list; both go without a reply.
TEST(HandlerTest, TrustedDevicesAreRemovedAndCleared) {
  kvt_test::TempHome home;
  HandlerHarness h;
  const std::int64_t now = cfg::detail::now_ms();
  cfg::set_trusted_devices({{Bytes{1, 2}, now, "111", "a", "mac"},
                            {Bytes{3, 4}, now, "222", "b", "win"},
                            {Bytes{5, 6}, now, "333", "c", "linux"}});
  // The second identifier, 9, belongs to no device. It must not disturb the removal of the first
  // or touch the other entries.
  EXPECT_EQ(h.reply(Data{data::RemoveTrustedDevices{{Bytes{3, 4}, Bytes{9}}}}), std::nullopt);
  auto left = cfg::get_trusted_devices();
  // The entries are indexed next, so a wrong count has to end the test here. The remaining two
  // keep their order.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "111");
  EXPECT_EQ(left[1].id, "333");
  EXPECT_EQ(h.reply(config_read("trusted-devices")),
            config_reply("trusted-devices", cfg::get_trusted_devices_json()));
  EXPECT_EQ(h.reply(Data{data::ClearTrustedDevices{}}), std::nullopt);
  EXPECT_TRUE(cfg::get_trusted_devices().empty());
}

TEST(HandlerTest, ReplyToAClientThatHasGoneCostsOneDebugRecord) {
  kvt_test::TempHome home;
  HandlerHarness h;
  // With the peer closed, the handler's write fails with a broken pipe. The harness ignores
  // SIGPIPE, so this comes back as an error instead of ending the test process.
  h.client().socket().close();
  auto& logs = capture_logs();
  EXPECT_EQ(h.reply(Data{data::NatType{}}), std::nullopt);
  auto lines = logs.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kvt_common::log::Level::Debug);
  EXPECT_EQ(lines[0].target, "libtovarind::ipc");
  EXPECT_EQ(lines[0].file, "src/ipc/handler.cpp");
  // Code 32 is EPIPE. The system's message and the source position are matched loosely, so
  // rewording or moved lines in the handler do not break the test.
  EXPECT_TRUE(std::regex_match(
      lines[0].message,
      std::regex(R"re(Os \{ code: 32, kind: BrokenPipe, message: ".*" \}, libtovarind::ipc:src/ipc/handler\.cpp:[0-9]+:[0-9]+)re")))
      << lines[0].message;
  // The stream is still usable for the next request's attempt.
  EXPECT_EQ(h.reply(Data{data::NatType{}}), std::nullopt);
  // One more record for one more failed reply, so two in all.
  EXPECT_EQ(logs.entries().size(), 2u);
}

TEST(HandlerTest, CloseEndsTheProcessWithoutReply) {
  // The test program's first argument begins with "--": neither a main nor a server process, so
  // nothing is relaunched before the exit.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The close ends the process at once, past every destructor, and the child of this death test
  // runs the test again from its start as a program of its own. So only the parent makes the
  // home, and removes it; the child finds it in the environment (HOME) and makes none.
  const char* const kHandedDown = "KVT_TEST_CLOSE_HOME";
  std::optional<kvt_test::TempHome> home;
  std::optional<kvt_test::ScopedEnv> handed_down;
  if (std::getenv(kHandedDown) == nullptr) {
    home.emplace();
    handed_down.emplace(kHandedDown, home->path());
  }
  EXPECT_EXIT(
      {
        HandlerHarness h;
        h.reply(Data{data::Close{}});
      },
      ::testing::ExitedWithCode(255), "");
  GTEST_FLAG_SET(death_test_style, style);
}
