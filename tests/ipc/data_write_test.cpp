// The writer's text, byte for byte: what the peer processes receive.
#include "ipc/data/data_json.hpp"

#include <gtest/gtest.h>

namespace ipc = libtovarind::ipc;
namespace data = libtovarind::ipc::data;
using keymote::Key;
using keymote::KeyboardKey;
using keymote::MouseButton;

namespace {

// The value is owned, while json is a view of the expected text and must point at something that
// outlives the tests, as the literals below do.
struct WriteCase {
  ipc::Data value;
  std::string_view json;
};

// Shows the expected text as the parameter's name in reports; it also spares GoogleTest from
// having to print a Data.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.json; }

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, WritesTheCompactForm) {
  const std::string json = ipc::data_to_json(GetParam().value);
  // The whole text is compared, so member order, spacing and the choice of escape are all part of
  // the contract. Changing the order in which the writer emits fields breaks these rows even
  // though a reader would accept the result.
  EXPECT_EQ(json, GetParam().json);
  // Checks that the text can be read, not that it gives the same value: rows with bytes outside
  // UTF-8 come back with replacement characters and would not compare equal.
  EXPECT_TRUE(ipc::decode_data(json)) << "the peer could not read it";
}

// These four helpers let a row name just the inner alternative: it converts to the inner variant
// at the call, is moved into the outer struct, and that converts to Data on return.
ipc::Data keyboard(ipc::DataKeyboard k) { return data::Keyboard{std::move(k)}; }
ipc::Data mouse(ipc::DataMouse m) { return data::Mouse{std::move(m)}; }
ipc::Data portable(ipc::DataPortableService p) { return data::DataPortableService{std::move(p)}; }
ipc::Data fs(ipc::FS f) { return data::FS{std::move(f)}; }

// Two kinds of emptiness must stay apart. A variant without content has no "c" at all, as in
// {"t":"Close"}, while an optional payload without a value writes "c":null. An empty value is
// different again: Options gives {} for an empty map and HwCodecConfig gives "" for an empty
// string. Merging any of these would change what the receiver sees.
INSTANTIATE_TEST_SUITE_P(
    UnitAndOptional, WriteTest,
    testing::Values(
        WriteCase{data::Close{}, R"({"t":"Close"})"},
        WriteCase{data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
        WriteCase{data::Options{}, R"({"t":"Options","c":null})"},
        WriteCase{data::Options{ipc::TextMap{}}, R"({"t":"Options","c":{}})"},
        WriteCase{data::Options{ipc::TextMap{{"a", "1"}, {"b", ""}}},
                  R"({"t":"Options","c":{"a":"1","b":""}})"},
        WriteCase{data::SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
        WriteCase{data::UserSid{}, R"({"t":"UserSid","c":null})"},
        WriteCase{data::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})"},
        WriteCase{data::OnlineStatus{std::pair<std::int64_t, bool>{-1, true}},
                  R"({"t":"OnlineStatus","c":[-1,true]})"},
        WriteCase{data::NatType{}, R"({"t":"NatType","c":null})"},
        WriteCase{data::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})"},
        WriteCase{data::ConfirmedKey{std::pair<ipc::Bytes, ipc::Bytes>{{1, 2}, {}}},
                  R"({"t":"ConfirmedKey","c":[[1,2],[]]})"},
        WriteCase{data::Socks{}, R"({"t":"Socks","c":null})"},
        WriteCase{data::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
        WriteCase{data::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})"},
        WriteCase{data::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})"},
        WriteCase{data::HwCodecConfig{""}, R"({"t":"HwCodecConfig","c":""})"},
        WriteCase{data::InstallOption{}, R"({"t":"InstallOption","c":null})"},
        WriteCase{data::SocksWs{}, R"({"t":"SocksWs","c":null})"}));

// Integers are checked at their limits, and must come out as plain digits even at
// 18446744073709551615, which a double could not hold exactly. The bytes 0, 9, 10, 99, 100 and 255
// are the first and last of each digit count, where a hand-written byte formatter would slip.
// -2147483647 - 1 is written so because 2147483648 is not an int literal. Tuples become arrays,
// and the state inside PrivacyModeState keeps an envelope of its own, {"t":"OffByPeer"}.
INSTANTIATE_TEST_SUITE_P(
    Scalars, WriteTest,
    testing::Values(
        WriteCase{data::ClickTime{INT64_MIN}, R"({"t":"ClickTime","c":-9223372036854775808})"},
        WriteCase{data::NatType{-2147483647 - 1}, R"({"t":"NatType","c":-2147483648})"},
        WriteCase{data::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
        WriteCase{data::ControllingSessionCount{UINT64_MAX},
                  R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
        WriteCase{data::ClipboardFileEnabled{false}, R"({"t":"ClipboardFileEnabled","c":false})"},
        WriteCase{data::RawMessage{}, R"({"t":"RawMessage","c":[]})"},
        WriteCase{data::RawMessage{{0, 9, 10, 99, 100, 255}},
                  R"({"t":"RawMessage","c":[0,9,10,99,100,255]})"},
        WriteCase{data::RemoveTrustedDevices{{{1, 2, 255}}},
                  R"({"t":"RemoveTrustedDevices","c":[[1,2,255]]})"},
        WriteCase{data::Theme{""}, R"({"t":"Theme","c":""})"},
        WriteCase{data::Config{"id", std::nullopt}, R"({"t":"Config","c":["id",null]})"},
        WriteCase{data::Config{"id", ""}, R"({"t":"Config","c":["id",""]})"},
        WriteCase{data::FileTransferLog{"a", "b"}, R"({"t":"FileTransferLog","c":["a","b"]})"},
        WriteCase{data::PrivacyModeState{1, ipc::PrivacyModeState::OffByPeer, "x"},
                  R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})"},
        WriteCase{data::Socks{ipc::Socks5Server{}},
                  R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
        WriteCase{data::SocksWs{std::pair<std::optional<ipc::Socks5Server>, std::string>{
                      std::nullopt, "Y"}},
                  R"({"t":"SocksWs","c":[null,"Y"]})"},
        WriteCase{data::SocksWs{std::pair<std::optional<ipc::Socks5Server>, std::string>{
                      ipc::Socks5Server{"socks5://h:1", "u", "p"}, ""}},
                  R"({"t":"SocksWs","c":[{"proxy":"socks5://h:1","username":"u","password":"p"},""]})"}));

// Escapes: the short forms, \u00xx for the other control characters, everything else raw.
INSTANTIATE_TEST_SUITE_P(
    Strings, WriteTest,
    testing::Values(
        WriteCase{data::Theme{"a\t\x1f\"\xc3\xa9"}, "{\"t\":\"Theme\",\"c\":\"a\\t\\u001f\\\"\xc3\xa9\"}"},
        WriteCase{data::Theme{std::string("\0\b\f\n\r\\/\x7f", 8)},
                  "{\"t\":\"Theme\",\"c\":\"\\u0000\\b\\f\\n\\r\\\\/\x7f\"}"},
        WriteCase{data::Theme{"\xf0\x9f\x98\x80 \xe2\x82\xac"},
                  "{\"t\":\"Theme\",\"c\":\"\xf0\x9f\x98\x80 \xe2\x82\xac\"}"},
        // Bytes that are not UTF-8 would make the peer drop the whole frame.
        WriteCase{data::SystemInfo{"/home/\xff\xc3x\xed\xa0\x80\"\n"},
                  "{\"t\":\"SystemInfo\",\"c\":\"/home/\xef\xbf\xbd\xef\xbf\xbdx"
                  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\\n\"}"},
        WriteCase{data::Options{ipc::TextMap{{"k\x80", "\xc0\xaf"}}},
                  "{\"t\":\"Options\",\"c\":{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\xef\xbf\xbd\"}}"}));

// The inner value repeats the outer envelope, so the rules for "c" hold again one level down:
// Refresh has none, and ConnCount without a value has null. The shape of the content depends on
// the variant. Sequence writes its one field bare, MoveTo writes an array, but CancelWrite writes
// an object, {"id":7}, although it too has one field. Keys come as a bare name or as an object
// with one member, {"Layout":"a"} or {"Raw":65}. In NewWrite each file is a pair, ["a",5].
INSTANTIATE_TEST_SUITE_P(
    Nested, WriteTest,
    testing::Values(
        WriteCase{keyboard(ipc::keyboard::Sequence{"abc"}),
                  R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})"},
        WriteCase{keyboard(ipc::keyboard::KeyDown{KeyboardKey::plain(Key::Alt)}),
                  R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
        WriteCase{keyboard(ipc::keyboard::KeyClick{KeyboardKey::layout(U'a')}),
                  R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})"},
        WriteCase{keyboard(ipc::keyboard::KeyUp{KeyboardKey::layout(U'"')}),
                  R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\""}}})"},
        WriteCase{keyboard(ipc::keyboard::GetKeyState{KeyboardKey::raw(65)}),
                  R"({"t":"Keyboard","c":{"t":"GetKeyState","c":{"Raw":65}}})"},
        WriteCase{data::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}},
                  R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        WriteCase{mouse(ipc::mouse::MoveTo{10, -20}),
                  R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-20]}})"},
        WriteCase{mouse(ipc::mouse::Click{MouseButton::Left}),
                  R"({"t":"Mouse","c":{"t":"Click","c":"Left"}})"},
        WriteCase{mouse(ipc::mouse::ScrollY{-3}), R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"},
        WriteCase{mouse(ipc::mouse::Refresh{}), R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        WriteCase{data::Control{ipc::control::Resolution{0, 1919, 0, 1079}},
                  R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})"},
        WriteCase{portable(ipc::portable_service::Ping{}),
                  R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        WriteCase{portable(ipc::portable_service::ConnCount{}),
                  R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        WriteCase{portable(ipc::portable_service::Pointer{{1, 2}, 7}),
                  R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[1,2],7]}})"},
        WriteCase{fs(ipc::fs::CancelWrite{7}),
                  R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})"},
        WriteCase{fs(ipc::fs::WriteBlock{1, 0, {1, 2, 255}, false}),
                  R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[1,2,255],"compressed":false}}})"},
        WriteCase{fs(ipc::fs::NewWrite{"d", 1, 0, {{"a", 5}}, true, 5, 3}),
                  R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"d","id":1,"file_num":0,"files":[["a",5]],"overwrite_detection":true,"total_size":5,"conn_id":3}}})"},
        WriteCase{fs(ipc::fs::NewWrite{"", -1, 0, {}, false, 0, 0}),
                  R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":-1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":0}}})"}));

// Login is filled by position, so its last nine flags alternate between true and false: two
// neighbours swapped in the struct or in the writer would change the text. The empty ConfigPair
// shows which defaults are written. Only id is left out; empty strings, zeros, empty lists and
// maps appear as they are, and absent socks appear as null.
INSTANTIATE_TEST_SUITE_P(
    Records, WriteTest,
    testing::Values(
        WriteCase{data::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})"},
        WriteCase{data::SwitchPermission{"file", true},
                  R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})"},
        WriteCase{data::Login{-5, true, false, "p", "n", true, "pf", true, false, true, false,
                              true, false, true, false, true},
                  R"({"t":"Login","c":{"id":-5,"is_file_transfer":true,"is_view_camera":false,"peer_id":"p","name":"n","authorized":true,"port_forward":"pf","keyboard":true,"clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,"restart":false,"recording":true,"block_input":false,"from_switch":true}})"},
        WriteCase{data::SyncConfig{ipc::ConfigPair{}},
                  R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})"}));

// Complements the default pair above: here id is present and comes first. It is filled by name
// because the record has too many fields to read by position.
TEST(WriteRecordsTest, SyncConfigWithEveryFieldSet) {
  ipc::ConfigPair p;
  p.first.id = "123456789";
  p.first.enc_id = "00abc";
  p.first.password = "pw";
  p.first.salt = "s";
  p.first.key_pair = {{1, 2, 3}, {4}};
  p.first.key_confirmed = true;
  // Two entries, so that the comma between members and their order are checked as well.
  p.first.keys_confirmed = {{"h1", true}, {"h2", false}};
  p.second.rendezvous_server = "rs:21116";
  p.second.nat_type = -1;
  // Zero is kept on purpose among the set fields, like the empty proxy password below: both must
  // still be written.
  p.second.serial = 0;
  p.second.unlock_pin = "1234";
  p.second.trusted_devices = "00xyz";
  p.second.socks = ipc::Socks5Server{"http://p", "u", ""};
  p.second.options = {{"allow-websocket", "Y"}};
  // The expected text is two adjacent literals which the language joins into one; the seam falls
  // after the comma between the two records.
  EXPECT_EQ(
      ipc::data_to_json(data::SyncConfig{p}),
      R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"00abc","password":"pw","salt":"s","key_pair":[[1,2,3],[4]],"key_confirmed":true,"keys_confirmed":{"h1":true,"h2":false}},)"
      R"({"rendezvous_server":"rs:21116","nat_type":-1,"serial":0,"unlock_pin":"1234","trusted_devices":"00xyz","socks":{"proxy":"http://p","username":"u","password":""},"options":{"allow-websocket":"Y"}}]})");
}

TEST(WriteRecordsTest, CharactersOutsideUnicodeBecomeTheReplacementCharacter) {
  EXPECT_EQ(ipc::data_to_json(keyboard(ipc::keyboard::KeyDown{KeyboardKey::layout(0xD800)})),
            "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xef\xbf\xbd\"}}}");
  EXPECT_EQ(ipc::data_to_json(keyboard(ipc::keyboard::KeyDown{KeyboardKey::layout(U'\U0001F600')})),
            "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xf0\x9f\x98\x80\"}}}");
}

}  // namespace
