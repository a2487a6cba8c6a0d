// What the reader accepts and what it rejects, with the class of each rejection.
#include <gtest/gtest.h>

#include "ipc/data/data_json.hpp"

namespace ipc = libtovarind::ipc;
namespace data = libtovarind::ipc::data;
using E = ipc::DecodeErrorKind;
using keymote::Key;
using keymote::KeyboardKey;
using keymote::MouseButton;

namespace {

// One row of the accepting suites: a complete message text and the value it must decode to. The
// comparison is on the whole value, so a row also pins what is left unset. For example
// {"t":"Config","c":["id",null]} must give nullopt as the second member, and a reader that
// produced an empty string would fail.
struct Accept {
  std::string_view json;
  ipc::Data expected;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Accept. It makes a failing parameter show up as its JSON text; without it GoogleTest would fall
// back to dumping the bytes of the struct.
void PrintTo(const Accept& c, std::ostream* os) { *os << c.json; }

// One row of the rejecting suites. A result carries a single error, so a text with several faults
// is listed under the one met first: {"t":"Login","c":{"keyboard":1}} is InvalidType for the
// number, although id is absent too.
struct Reject {
  std::string_view json;
  E kind;
  // Filled in for missing and repeated members and left empty otherwise. Empty is itself an
  // expectation: the test compares the field on each row, so an InvalidType that named a member
  // would fail.
  std::string_view field = {};
};
void PrintTo(const Reject& c, std::ostream* os) { *os << c.json; }

// The fixtures carry no state of their own; they tie a row type to a TEST_P body. Each
// INSTANTIATE_TEST_SUITE_P further down runs that body once per row, and the index of the row
// becomes part of the test's name, so a row put in the middle renumbers the ones after it.
class AcceptTest : public testing::TestWithParam<Accept> {};
class RejectTest : public testing::TestWithParam<Reject> {};

TEST_P(AcceptTest, Reads) {
  const auto r = ipc::decode_data_detailed(GetParam().json);
  // ASSERT, not EXPECT: the next line dereferences the message, so the test has to stop here when
  // there is none.
  ASSERT_TRUE(r.message) << ipc::to_string(r.error.kind) << " " << r.error.field;
  EXPECT_EQ(*r.message, GetParam().expected);
}

TEST_P(RejectTest, Rejects) {
  const auto r = ipc::decode_data_detailed(GetParam().json);
  // The text after << is evaluated only when the assertion fails, which is the case where a
  // message exists, so the dereference is valid. It prints what the reader made of a text it ought
  // to refuse.
  ASSERT_FALSE(r.message) << ipc::data_to_json(*r.message);
  EXPECT_EQ(ipc::to_string(r.error.kind), ipc::to_string(GetParam().kind));
  EXPECT_EQ(r.error.field, GetParam().field);
  // The shorter entry point has to refuse the same text that the detailed call refused, so the two
  // cannot drift apart on these rows.
  EXPECT_FALSE(ipc::decode_data(GetParam().json));
}

// These helpers put an inner enumeration into its outer alternative and let the result convert to
// ipc::Data. A value such as KeyDown thus passes through two wrappers, DataKeyboard and then
// Keyboard, matching the two nested envelopes in the JSON text.
ipc::Data keyboard(ipc::DataKeyboard k) { return data::Keyboard{std::move(k)}; }
ipc::Data mouse(ipc::DataMouse m) { return data::Mouse{std::move(m)}; }
ipc::Data portable(ipc::DataPortableService p) { return data::DataPortableService{std::move(p)}; }
ipc::Data fs(ipc::FS f) { return data::FS{std::move(f)}; }
// Takes its arguments in the order of the JSON tuple: [1,{"t":"OffByPeer"},"x"] is privacy(1,
// OffByPeer, "x").
ipc::Data privacy(std::int32_t code, ipc::PrivacyModeState s, std::string text) {
  return data::PrivacyModeState{code, s, std::move(text)};
}
// Builds a proxy that is present even when all three texts are empty. socks("") is therefore the
// expectation for {} and [], while null or an absent payload expects data::Socks{}. The default
// arguments let a row name only the members it sets.
ipc::Data socks(std::string proxy, std::string user = {}, std::string pass = {}) {
  return data::Socks{ipc::Socks5Server{std::move(proxy), std::move(user), std::move(pass)}};
}

// Filled in by position, so the order follows the fields of Login and has to agree with kLoginJson
// below. Neighbouring flags alternate between true and false: a reader that stored one flag in its
// neighbour's place, say clipboard (true) into audio (false), would give an unequal value.
const data::Login kLogin{7,     true, false, "peer", "name", true, "pf", false,
                         true,  false, true, false, true,   false, true, false};
// The payload object that spells kLogin, all sixteen members in field order. Adjacent literals are
// joined with nothing between them, so each piece but the last ends with its own comma.
// from_switch has to stay last and be written exactly as it is, because the test of the missing
// last field cuts it out by searching for its text.
constexpr std::string_view kLoginJson =
    R"({"id":7,"is_file_transfer":true,"is_view_camera":false,"peer_id":"peer","name":"name",)"
    R"("authorized":true,"port_forward":"pf","keyboard":false,"clipboard":true,"audio":false,)"
    R"("file":true,"file_transfer_enabled":false,"restart":true,"recording":false,)"
    R"("block_input":true,"from_switch":false})";

// Wraps a payload in the Login envelope. The argument brings its own braces, so login("{}") gives
// {"t":"Login","c":{}}. Nothing is checked here, which lets a test pass in an incomplete payload.
std::string login(std::string_view members) {
  return std::string(R"({"t":"Login","c":)") + std::string(members) + "}";
}

// ---------------------------------------------------------------------------------------------
// The envelope: both member orders, other members, the tag forms, the array form.

INSTANTIATE_TEST_SUITE_P(
    Envelope, AcceptTest,
    testing::Values(
        Accept{R"({"t":"Close"})", data::Close{}},
        Accept{R"({"t":"Close","c":null})", data::Close{}},
        Accept{R"({"c":null,"t":"Close"})", data::Close{}},
        Accept{R"(["Close",null])", data::Close{}},
        Accept{R"({"t":{"Close":null}})", data::Close{}},
        Accept{R"({"t":"Close","x":[1,{"y":null}]})", data::Close{}},
        Accept{R"({"a":{"b":[]},"t":"Close","z":"t","c":null,"q":-1.5e3})", data::Close{}},
        Accept{" \t\r\n{ \"t\" : \"Close\" , \"c\" : null } \n", data::Close{}},
        Accept{R"({"\u0074":"Cl\u006fse"})", data::Close{}},
        Accept{R"({"t":"Options"})", data::Options{}},
        Accept{R"({"t":"SystemInfo"})", data::SystemInfo{}},
        Accept{R"({"t":"SystemInfo","c":null})", data::SystemInfo{}},
        Accept{R"({"t":"SocksWs"})", data::SocksWs{}},
        Accept{R"({"t":"Config","c":["id",null]})", data::Config{"id", std::nullopt}},
        Accept{R"({"c":["id",null],"t":"Config"})", data::Config{"id", std::nullopt}},
        Accept{R"(["Config",["id",null]])", data::Config{"id", std::nullopt}},
        Accept{R"({"t":"Config","c":["id",""]})", data::Config{"id", ""}}));

INSTANTIATE_TEST_SUITE_P(
    Envelope, RejectTest,
    testing::Values(
        Reject{"", E::Syntax},
        Reject{" \n ", E::Syntax},
        Reject{"\xef\xbb\xbf{\"t\":\"Close\"}", E::Syntax},  // a byte-order mark is no whitespace
        Reject{R"("Close")", E::InvalidType},
        Reject{"7", E::InvalidType},
        Reject{"null", E::InvalidType},
        Reject{R"({"t":"Close"}x)", E::Syntax},
        Reject{R"({"t":"Close"}{"t":"Close"})", E::Syntax},
        Reject{R"({"t":"Close"},)", E::Syntax},
        Reject{R"({})", E::MissingField, "t"},
        Reject{R"({"c":null})", E::MissingField, "t"},
        Reject{R"({"x":1})", E::MissingField, "t"},
        Reject{R"({"t":"Close","t":"Close"})", E::DuplicateField, "t"},
        Reject{R"({"t":"Test","c":null,"c":null})", E::DuplicateField, "c"},
        Reject{R"({"c":null,"x":1,"c":null,"t":"Test"})", E::DuplicateField, "c"},
        Reject{R"({"c":null,"t":"Test","t":"Test"})", E::DuplicateField, "t"},
        Reject{R"({"t":"close"})", E::UnknownVariant},
        Reject{R"({"t":"Unknown","c":{"junk"}})", E::UnknownVariant},  // before the payload
        Reject{R"({"t":7})", E::InvalidType},
        Reject{R"({"t":null})", E::InvalidType},
        Reject{R"({"t":["Close"]})", E::InvalidType},
        Reject{R"({"t":{"Close":0}})", E::InvalidType},
        Reject{R"({"t":{}})", E::InvalidValue},
        Reject{R"({"t":{"Close":null,"Test":null}})", E::InvalidValue},
        Reject{R"({"t":"Close","c":0})", E::InvalidType},
        Reject{R"({"t":"Close","c":{}})", E::InvalidType},
        Reject{R"({"t":"Config"})", E::MissingField, "c"},
        Reject{R"({"t":"ChatMessage"})", E::MissingField, "c"},
        Reject{R"({"t":"Theme"})", E::MissingField, "c"},
        Reject{R"({"t":"Theme","c":null})", E::InvalidType},
        Reject{R"({"c":"x","t":"Nope"})", E::UnknownVariant},
        Reject{R"([])", E::InvalidLength},
        Reject{R"(["Close"])", E::InvalidLength},
        Reject{R"(["Close",null,null])", E::Syntax},
        Reject{R"(["Close",null,])", E::Syntax},
        Reject{R"([7,null])", E::InvalidType},
        Reject{R"(["Nope",null])", E::UnknownVariant},
        Reject{R"({"t":"Close",})", E::Syntax},
        Reject{R"({"t" "Close"})", E::Syntax},
        Reject{R"({t:"Close"})", E::Syntax},
        Reject{R"({"t":"Close")", E::Syntax},
        Reject{R"({"t":"Close","x":[1,2})", E::Syntax},
        Reject{R"({"t":"Close","x":nul})", E::Syntax},
        Reject{R"({"t":"Close","x":01})", E::Syntax},
        Reject{R"({"t":"Close","x":1.})", E::Syntax},
        Reject{R"({"t":"Close","x":"\x"})", E::Syntax},
        Reject{R"({"t":"Close","x":"\ud800"})", E::Syntax},
        Reject{"{\"t\":\"Close\",\"x\":\"\x01\"}", E::Syntax},
        Reject{"{\"t\":\"Close\",\"x\":\"\xff\"}", E::Utf8},
        Reject{"{\"t\":\"Close\",\"x\":\"\xed\xa0\x80\"}", E::Utf8},  // an encoded surrogate
        Reject{"{\"t\":\"Close\",\"x\":\"\xc0\xaf\"}", E::Utf8}));   // an overlong form

// ---------------------------------------------------------------------------------------------
// Value rules: integer ranges by kind, floats, booleans, texts, bytes, maps, tuples.

INSTANTIATE_TEST_SUITE_P(
    Values, AcceptTest,
    testing::Values(
        Accept{R"({"t":"NatType","c":-2147483648})", data::NatType{INT32_MIN}},
        Accept{R"({"t":"NatType","c":2147483647})", data::NatType{INT32_MAX}},
        Accept{R"({"t":"NatType","c":null})", data::NatType{}},
        Accept{R"({"t":"ClickTime","c":-9223372036854775808})", data::ClickTime{INT64_MIN}},
        Accept{R"({"t":"MouseMoveTime","c":9223372036854775807})", data::MouseMoveTime{INT64_MAX}},
        Accept{R"({"t":"UserSid","c":4294967295})", data::UserSid{UINT32_MAX}},
        Accept{R"({"t":"UserSid","c":0})", data::UserSid{0u}},
        Accept{R"({"t":"ControllingSessionCount","c":18446744073709551615})",
               data::ControllingSessionCount{UINT64_MAX}},
        Accept{R"({"t":"VideoConnCount","c":3})", data::VideoConnCount{3u}},
        Accept{R"({"t":"VoiceCallResponse","c":false})", data::VoiceCallResponse{false}},
        Accept{R"({"t":"ClipboardFileEnabled","c":true})", data::ClipboardFileEnabled{true}},
        Accept{R"({"t":"Theme","c":""})", data::Theme{""}},
        Accept{R"({"t":"Theme","c":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
               data::Theme{"\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}},
        Accept{"{\"t\":\"Language\",\"c\":\"\xe6\x97\xa5\xe6\x9c\xac\"}",
               data::Language{"\xe6\x97\xa5\xe6\x9c\xac"}},
        Accept{R"({"t":"CmErr","c":"\u0000"})", data::CmErr{std::string(1, '\0')}},
        Accept{R"({"t":"RawMessage","c":[0,255]})", data::RawMessage{{0, 255}}},
        Accept{R"({"t":"RawMessage","c":[]})", data::RawMessage{}},
        Accept{R"({"t":"RemoveTrustedDevices","c":[]})", data::RemoveTrustedDevices{}},
        Accept{R"({"t":"RemoveTrustedDevices","c":["ab"]})",
               data::RemoveTrustedDevices{{{97, 98}}}},
        Accept{R"({"t":"RemoveTrustedDevices","c":[[1,2],"\u00e9",[]]})",
               data::RemoveTrustedDevices{{{1, 2}, {0xC3, 0xA9}, {}}}},
        Accept{R"({"t":"Options","c":{}})", data::Options{ipc::TextMap{}}},
        Accept{R"({"t":"Options","c":{"a":"1","b":"2","a":"3"}})",
               data::Options{ipc::TextMap{{"a", "3"}, {"b", "2"}}}},
        Accept{R"({"t":"Options","c":{"k\u0065y":""}})", data::Options{ipc::TextMap{{"key", ""}}}},
        // Out of key order, escapes in names and values at once, a repeat far from the first.
        Accept{R"({"t":"Options","c":{"z":"1","a\t":"\"q\"","m\u00fc":"\u00df","a":"x","z":"2"}})",
               data::Options{ipc::TextMap{{"a", "x"}, {"a\t", "\"q\""}, {"m\u00fc", "\u00df"}, {"z", "2"}}}},
        Accept{R"({"t":"OnlineStatus","c":[-1,true]})",
               data::OnlineStatus{std::pair<std::int64_t, bool>{-1, true}}},
        Accept{R"({"t":"ConfirmedKey","c":[[1],[]]})",
               data::ConfirmedKey{std::pair<ipc::Bytes, ipc::Bytes>{{1}, {}}}},
        Accept{R"({"t":"InstallOption","c":["a","b"]})",
               data::InstallOption{std::pair<std::string, std::string>{"a", "b"}}},
        Accept{R"({"t":"FileTransferLog","c":["a",""]})", data::FileTransferLog{"a", ""}},
        Accept{R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})",
               data::WaylandScreencastRestoreToken{"k", "get"}},
        Accept{R"({"t":"HwCodecConfig","c":""})", data::HwCodecConfig{""}}));

// A number is classed by how it is written, then by range. 1.0, 1e3 and -0 count as floats, so
// NatType refuses them as InvalidType; 2147483648 is an integer one past the range, hence
// InvalidValue. Integers that fit neither signed nor unsigned 64 bits become floats:
// 9223372036854775808 still fits unsigned and is InvalidValue for ClickTime, whereas
// 18446744073709551616 is InvalidType. Text may stand for bytes as an element of
// RemoveTrustedDevices, but RawMessage refuses "ab". Tuples need their exact count, even where the
// last element could be null: ["id"] is InvalidLength for Config.
INSTANTIATE_TEST_SUITE_P(
    Values, RejectTest,
    testing::Values(
        Reject{R"({"t":"NatType","c":2147483648})", E::InvalidValue},
        Reject{R"({"t":"NatType","c":-2147483649})", E::InvalidValue},
        Reject{R"({"t":"NatType","c":1.0})", E::InvalidType},
        Reject{R"({"t":"NatType","c":-0})", E::InvalidType},
        Reject{R"({"t":"NatType","c":1e3})", E::InvalidType},
        Reject{R"({"t":"NatType","c":"1"})", E::InvalidType},
        Reject{R"({"t":"ClickTime","c":1.0})", E::InvalidType},
        Reject{R"({"t":"ClickTime","c":9223372036854775808})", E::InvalidValue},
        Reject{R"({"t":"ClickTime","c":-9223372036854775809})", E::InvalidType},  // a float
        Reject{R"({"t":"UserSid","c":-1})", E::InvalidValue},
        Reject{R"({"t":"UserSid","c":4294967296})", E::InvalidValue},
        Reject{R"({"t":"ControllingSessionCount","c":18446744073709551616})", E::InvalidType},
        Reject{R"({"t":"ControllingSessionCount","c":-1})", E::InvalidValue},
        Reject{R"({"t":"VoiceCallResponse","c":1})", E::InvalidType},
        Reject{R"({"t":"VoiceCallResponse","c":"true"})", E::InvalidType},
        Reject{R"({"t":"VoiceCallResponse","c":null})", E::InvalidType},
        Reject{R"({"t":"Theme","c":5})", E::InvalidType},
        Reject{R"({"t":"RawMessage","c":[256]})", E::InvalidValue},
        Reject{R"({"t":"RawMessage","c":[-1]})", E::InvalidValue},
        Reject{R"({"t":"RawMessage","c":[1.0]})", E::InvalidType},
        Reject{R"({"t":"RawMessage","c":"ab"})", E::InvalidType},
        Reject{R"({"t":"RemoveTrustedDevices","c":[5]})", E::InvalidType},
        Reject{R"({"t":"RemoveTrustedDevices","c":"ab"})", E::InvalidType},
        Reject{R"({"t":"Options","c":{"a":1}})", E::InvalidType},
        Reject{R"({"t":"Options","c":["a","b"]})", E::InvalidType},
        Reject{R"({"t":"Config","c":["id"]})", E::InvalidLength},
        Reject{R"({"t":"Config","c":["id",null,null]})", E::InvalidLength},
        Reject{R"({"t":"Config","c":{"0":"id"}})", E::InvalidType},
        Reject{R"({"t":"Config","c":[null,null]})", E::InvalidType},
        Reject{R"({"t":"OnlineStatus","c":[1,1]})", E::InvalidType},
        Reject{R"({"t":"FileTransferLog","c":[]})", E::InvalidLength}));

// ---------------------------------------------------------------------------------------------
// The three struct variants: objects only, every field required, repeats rejected.

INSTANTIATE_TEST_SUITE_P(
    Records, AcceptTest,
    testing::Values(
        Accept{R"({"t":"ChatMessage","c":{"text":"hi","extra":1}})", data::ChatMessage{"hi"}},
        Accept{R"({"t":"ChatMessage","c":{"text":""}})", data::ChatMessage{""}},
        Accept{R"({"t":"SwitchPermission","c":{"enabled":true,"name":"n"}})",
               data::SwitchPermission{"n", true}},
        Accept{R"({"t":"Login","c":{"x":[{}],"id":7,"is_file_transfer":true,"is_view_camera":false,"peer_id":"peer","name":"name","authorized":true,"port_forward":"pf","keyboard":false,"clipboard":true,"audio":false,"file":true,"file_transfer_enabled":false,"restart":true,"recording":false,"block_input":true,"from_switch":false}})",
               kLogin}));

// Missing fields are looked for once the object ends, in field order. {} and
// {"is_file_transfer":true} therefore both name id, while {"keyboard":1} is InvalidType because
// the bad value is met before the end. A repeat fails at the second name even when both values
// agree, as with "id":1,"id":1. Names are case-sensitive: Text counts as an unknown member, so
// text is missing. Unlike the proxy setting and the configuration records, these take no
// positional array: ["hi"] and [] are InvalidType.
INSTANTIATE_TEST_SUITE_P(
    Records, RejectTest,
    testing::Values(
        Reject{R"({"t":"ChatMessage","c":["hi"]})", E::InvalidType},
        Reject{R"({"t":"ChatMessage","c":{}})", E::MissingField, "text"},
        Reject{R"({"t":"ChatMessage","c":{"Text":"hi"}})", E::MissingField, "text"},
        Reject{R"({"t":"ChatMessage","c":{"text":"a","text":"a"}})", E::DuplicateField, "text"},
        Reject{R"({"t":"ChatMessage","c":{"text":null}})", E::InvalidType},
        Reject{R"({"t":"SwitchPermission","c":{"enabled":true}})", E::MissingField, "name"},
        Reject{R"({"t":"Login","c":{}})", E::MissingField, "id"},
        Reject{R"({"t":"Login","c":{"is_file_transfer":true}})", E::MissingField, "id"},
        Reject{R"({"t":"Login","c":[]})", E::InvalidType},
        Reject{R"({"t":"Login","c":{"id":1,"id":1}})", E::DuplicateField, "id"},
        Reject{R"({"t":"Login","c":{"id":2147483648}})", E::InvalidValue},
        Reject{R"({"t":"Login","c":{"id":1.5}})", E::InvalidType},
        Reject{R"({"t":"Login","c":{"keyboard":1}})", E::InvalidType},
        // Failures come in text order: the bad value before the repeat that follows it.
        Reject{R"({"t":"ChatMessage","c":{"text":1,"text":"a"}})", E::InvalidType}));

// Removes one member and keeps the other fifteen, so the reader has to notice a gap at the very
// end of the field list. The rows above cover the other end, where an empty payload names id.
TEST(ReadRecordsTest, LoginWithoutItsLastFieldNamesIt) {
  std::string members(kLoginJson);
  // The leading comma belongs to the cut; without it the object would end in a comma and a brace
  // and fail as Syntax instead.
  const std::string_view last = R"(,"from_switch":false)";
  // find gives npos if the text is not there, and replace then throws std::out_of_range, so a
  // change to kLoginJson that breaks the search cannot pass unnoticed.
  members.replace(members.find(last), last.size(), "");
  const auto r = ipc::decode_data_detailed(login(members));
  EXPECT_EQ(r.error, (ipc::DecodeError{E::MissingField, "from_switch"}));
  // The counterpart: the same text uncut decodes to kLogin, so the error above is due to the
  // removal alone.
  EXPECT_EQ(ipc::decode_data(login(kLoginJson)), ipc::Data{kLogin});
}

// ---------------------------------------------------------------------------------------------
// The proxy setting: every member a text that reads as empty when absent or of another kind.

INSTANTIATE_TEST_SUITE_P(
    Socks, AcceptTest,
    testing::Values(
        Accept{R"({"t":"Socks","c":null})", data::Socks{}},
        Accept{R"({"t":"Socks"})", data::Socks{}},
        Accept{R"({"t":"Socks","c":{}})", socks("")},
        Accept{R"({"t":"Socks","c":[]})", socks("")},
        Accept{R"({"t":"Socks","c":{"proxy":"p"}})", socks("p")},
        Accept{R"({"t":"Socks","c":["p"]})", socks("p")},
        Accept{R"({"t":"Socks","c":{"proxy":"p","username":5,"password":[1]}})", socks("p")},
        Accept{R"({"t":"Socks","c":{"proxy":5}})", socks("")},
        Accept{R"({"t":"Socks","c":["p","u","w"]})", socks("p", "u", "w")},
        Accept{R"({"t":"Socks","c":{"password":"w","x":{},"proxy":"p"}})", socks("p", "", "w")},
        Accept{R"({"t":"SocksWs","c":[null,"Y"]})",
               data::SocksWs{std::pair<std::optional<ipc::Socks5Server>, std::string>{
                   std::nullopt, "Y"}}},
        Accept{R"({"t":"SocksWs","c":[{"proxy":"p","username":"u","password":"w"},""]})",
               data::SocksWs{std::pair<std::optional<ipc::Socks5Server>, std::string>{
                   ipc::Socks5Server{"p", "u", "w"}, ""}}}));

// Leniency covers the values of the members, not the shape around them. A list may hold fewer than
// three texts, as [] and ["p"] do above, but a fourth element is InvalidLength. A bare text or
// number in place of the proxy is InvalidType, and a repeated proxy is refused with its name.
// SocksWs puts a strict pair around it: both elements must be there and the second must be a text,
// so [null] fails on length and [null,null] on type, though null is fine for the first.
INSTANTIATE_TEST_SUITE_P(
    Socks, RejectTest,
    testing::Values(
        Reject{R"({"t":"Socks","c":["p","","",""]})", E::InvalidLength},
        Reject{R"({"t":"Socks","c":"p"})", E::InvalidType},
        Reject{R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", E::DuplicateField, "proxy"},
        Reject{R"({"t":"SocksWs","c":[null]})", E::InvalidLength},
        Reject{R"({"t":"SocksWs","c":[null,null]})", E::InvalidType},
        Reject{R"({"t":"SocksWs","c":[5,""]})", E::InvalidType}));

// ---------------------------------------------------------------------------------------------
// Nested enumerations and the key and button vocabulary.

INSTANTIATE_TEST_SUITE_P(
    Nested, AcceptTest,
    testing::Values(
        Accept{R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})",
               keyboard(ipc::keyboard::KeyDown{KeyboardKey::plain(Key::Alt)})},
        Accept{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null}}})",
               keyboard(ipc::keyboard::KeyDown{KeyboardKey::plain(Key::Alt)})},
        Accept{R"({"t":"Keyboard","c":{"t":{"KeyDown":null},"c":"F2"}})",
               keyboard(ipc::keyboard::KeyDown{KeyboardKey::plain(Key::F2)})},
        Accept{R"({"t":"Keyboard","c":["KeyUp",{"Raw":65535}]})",
               keyboard(ipc::keyboard::KeyUp{KeyboardKey::raw(65535)})},
        Accept{"{\"t\":\"Keyboard\",\"c\":{\"c\":{\"Layout\":\"\xc3\xa9\"},\"t\":\"KeyClick\"}}",
               keyboard(ipc::keyboard::KeyClick{KeyboardKey::layout(U'\u00e9')})},
        Accept{R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\ud83d\ude00"}}})",
               keyboard(ipc::keyboard::KeyClick{KeyboardKey::layout(U'\U0001F600')})},
        Accept{R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"RightAlt"}})",
               keyboard(ipc::keyboard::GetKeyState{KeyboardKey::plain(Key::RightAlt)})},
        Accept{R"({"t":"Keyboard","c":{"t":"Sequence","c":""}})",
               keyboard(ipc::keyboard::Sequence{""})},
        Accept{R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})",
               data::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}}},
        Accept{R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-20]}})",
               mouse(ipc::mouse::MoveTo{10, -20})},
        Accept{R"({"t":"Mouse","c":{"t":"Down","c":"Middle"}})",
               mouse(ipc::mouse::Down{MouseButton::Middle})},
        Accept{R"({"t":"Mouse","c":{"t":"Down","c":{"Middle":null}}})",
               mouse(ipc::mouse::Down{MouseButton::Middle})},
        Accept{R"({"t":"Mouse","c":{"t":"ScrollY","c":-2147483648}})",
               mouse(ipc::mouse::ScrollY{INT32_MIN})},
        Accept{R"({"t":"Mouse","c":{"t":"Refresh"}})", mouse(ipc::mouse::Refresh{})},
        Accept{R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", mouse(ipc::mouse::Refresh{})},
        Accept{R"({"t":"Mouse","c":["Refresh",null]})", mouse(ipc::mouse::Refresh{})},
        Accept{R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":4,"minx":1,"x":[],"maxx":2,"miny":3}}})",
               data::Control{ipc::control::Resolution{1, 2, 3, 4}}},
        Accept{R"({"t":"DataPortableService","c":{"t":"ConnCount"}})",
               portable(ipc::portable_service::ConnCount{})},
        Accept{R"({"t":"DataPortableService","c":{"t":"ConnCount","c":7}})",
               portable(ipc::portable_service::ConnCount{7u})},
        Accept{R"({"t":"DataPortableService","c":{"c":[1,2],"t":"Key"}})",
               portable(ipc::portable_service::Key{{1, 2}})},
        Accept{R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],5]}})",
               portable(ipc::portable_service::Mouse{{1}, 5})},
        Accept{R"({"t":"DataPortableService","c":{"t":"WillClose"}})",
               portable(ipc::portable_service::WillClose{})},
        Accept{R"({"t":"DataPortableService","c":["CmShowElevation",false]})",
               portable(ipc::portable_service::CmShowElevation{false})},
        Accept{R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"},"x"]})",
               privacy(1, ipc::PrivacyModeState::OffByPeer, "x")},
        Accept{R"({"t":"PrivacyModeState","c":[1,{"t":{"OffByPeer":null}},"x"]})",
               privacy(1, ipc::PrivacyModeState::OffByPeer, "x")},
        Accept{R"({"t":"PrivacyModeState","c":[1,["OffByPeer",null],"x"]})",
               privacy(1, ipc::PrivacyModeState::OffByPeer, "x")},
        Accept{R"({"t":"PrivacyModeState","c":[-5,{"c":null,"t":"OffUnknown"},""]})",
               privacy(-5, ipc::PrivacyModeState::OffUnknown, "")}));

// In an inner envelope a third array element is InvalidLength, whereas in the outer one it is
// Syntax. A key is a bare name or an object with exactly one member. Alt takes only null, so
// {"Alt":0} fails, while Layout and Raw need content, so their bare names fail. Layout holds one
// code point, which rules out "", "ab" and a letter with a separate accent. Raw is 16 bits wide:
// 65535 passes above, 65536 is InvalidValue. The privacy state is a full envelope, so the bare
// text "OffByPeer" is refused where a key name would be accepted.
INSTANTIATE_TEST_SUITE_P(
    Nested, RejectTest,
    testing::Values(
        // Tags read from the text are names only.
        Reject{R"({"t":"Keyboard","c":{"t":1,"c":"Alt"}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":[1,"Alt"]})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":{"KeyDown":{}},"c":"Alt"}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":{"KeyDown":1},"c":"Alt"}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":{"KeyDown":null,"KeyUp":null},"c":"Alt"}})",
               E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"keydown","c":"Alt"}})", E::UnknownVariant},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown"}})", E::MissingField, "c"},
        Reject{R"({"t":"Keyboard","c":{"c":"Alt"}})", E::MissingField, "t"},
        Reject{R"({"t":"Keyboard","c":"KeyDown"})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":["KeyDown"]})", E::InvalidLength},
        Reject{R"({"t":"Keyboard","c":["KeyDown","Alt","Alt"]})", E::InvalidLength},
        // Keys and buttons.
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Raw"}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":"alt"}})", E::UnknownVariant},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{}}})", E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":0}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})", E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})", E::InvalidValue},
        Reject{"{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"e\xcc\x81\"}}}",
               E::InvalidValue},  // a letter and a combining accent are two characters
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":null}}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})", E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})", E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":"1"}}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":1,"Alt":null}}})",
               E::InvalidValue},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})", E::InvalidType},
        Reject{R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":0}}})", E::InvalidType},
        Reject{R"({"t":"Mouse","c":{"t":"Down","c":1}})", E::InvalidType},
        Reject{R"({"t":"Mouse","c":{"t":"Down","c":"left"}})", E::UnknownVariant},
        Reject{R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":"true"}})", E::InvalidType},
        // Mouse contents.
        Reject{R"({"t":"Mouse","c":{"t":"Refresh","c":{}}})", E::InvalidType},
        Reject{R"({"t":"Mouse","c":["Refresh"]})", E::InvalidLength},
        Reject{R"({"t":"Mouse","c":{"t":"ScrollX"}})", E::MissingField, "c"},
        Reject{R"({"t":"Mouse","c":{"t":"MoveTo","c":[10]}})", E::InvalidLength},
        Reject{R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})", E::InvalidLength},
        Reject{R"({"t":"Mouse","c":{"t":"MoveTo","c":{"x":1,"y":2}}})", E::InvalidType},
        Reject{R"({"t":"Mouse","c":{"t":"ScrollY","c":2147483648}})", E::InvalidValue},
        Reject{R"({"t":"Mouse","c":{"t":"ScrollY","c":1.0}})", E::InvalidType},
        Reject{R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"miny":0,"maxy":0}}})",
               E::MissingField, "maxx"},
        Reject{R"({"t":"Control","c":{"t":"Resolution","c":{}}})", E::MissingField, "minx"},
        Reject{R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"minx":0}}})",
               E::DuplicateField, "minx"},
        Reject{R"({"t":"Control","c":{"t":"Resolution","c":[0,1919,0,1079]}})", E::InvalidType},
        // Portable service and privacy mode.
        Reject{R"({"t":"DataPortableService","c":{"t":"Key"}})", E::MissingField, "c"},
        Reject{R"({"t":"DataPortableService","c":{"t":"Key","c":[256]}})", E::InvalidValue},
        Reject{R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1]]}})", E::InvalidLength},
        Reject{R"({"t":"DataPortableService","c":{"t":"Ping","t":"Pong"}})", E::DuplicateField,
               "t"},
        Reject{R"({"t":"DataPortableService","c":{"c":null}})", E::MissingField, "t"},
        Reject{R"({"t":"DataPortableService","c":{"t":"Ping","c":0}})", E::InvalidType},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":1},"x"]})", E::InvalidType},
        Reject{R"({"t":"PrivacyModeState","c":[1,["OffByPeer"],"x"]})", E::InvalidLength},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":0},"x"]})",
               E::InvalidType},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":"Off"},"x"]})", E::UnknownVariant},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":{}},"x"]})", E::InvalidValue},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":{"OffByPeer":0}},"x"]})", E::InvalidType},
        Reject{R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"}]})", E::InvalidLength},
        Reject{R"({"t":"PrivacyModeState","c":[1,"OffByPeer","x"]})", E::InvalidType}));

// ---------------------------------------------------------------------------------------------
// File-transfer requests: strict records inside their own envelope.

INSTANTIATE_TEST_SUITE_P(
    FileTransfer, AcceptTest,
    testing::Values(
        Accept{R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})", fs(ipc::fs::CancelWrite{7})},
        Accept{R"({"t":"FS","c":["CancelWrite",{"id":7}]})", fs(ipc::fs::CancelWrite{7})},
        Accept{R"({"t":"FS","c":{"c":{"id":7},"t":"CancelWrite"}})", fs(ipc::fs::CancelWrite{7})},
        Accept{R"({"t":"FS","c":{"t":"CancelWrite","x":1,"c":{"id":7,"extra":[1,[2]]}}})",
               fs(ipc::fs::CancelWrite{7})},
        Accept{R"({"t":"FS","c":{"t":{"CancelWrite":null},"c":{"id":-1}}})",
               fs(ipc::fs::CancelWrite{-1})},
        Accept{R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":true}}})",
               fs(ipc::fs::WriteBlock{1, 0, {97, 98, 99}, true})},
        Accept{R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[],"compressed":false}}})",
               fs(ipc::fs::WriteBlock{1, 0, {}, false})},
        Accept{R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":2147483647,"file_num":-2147483648,"offset_blk":4294967295}}})",
               fs(ipc::fs::WriteOffset{INT32_MAX, INT32_MIN, UINT32_MAX})},
        Accept{R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":1,"file_num":0,"files":[],"overwrite_detection":true,"total_size":18446744073709551615,"conn_id":3}}})",
               fs(ipc::fs::NewWrite{"", 1, 0, {}, true, UINT64_MAX, 3})},
        Accept{R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"d","id":1,"file_num":0,"files":[["a",5],["",0]],"overwrite_detection":false,"total_size":5,"conn_id":3}}})",
               fs(ipc::fs::NewWrite{"d", 1, 0, {{"a", 5}, {"", 0}}, false, 5, 3})},
        Accept{R"({"t":"FS","c":{"t":"Rename","c":{"new_name":"","path":"","id":0}}})",
               fs(ipc::fs::Rename{0, "", ""})}));

// A bad value stops the reader before it looks for missing fields.
// {"id":1,"file_num":0,"data":[256]} is therefore InvalidValue and says nothing of compressed,
// which is absent too. When the values are good, an absent field is named: path for an empty
// NewWrite, id for a RemoveFile with only path. Each entry of files is a pair of a text and an
// unsigned number: three elements are InvalidLength, an object is InvalidType and -1 is
// InvalidValue. The records themselves must be objects, so [7] for CancelWrite is InvalidType,
// although the envelope around them may be an array.
INSTANTIATE_TEST_SUITE_P(
    FileTransfer, RejectTest,
    testing::Values(
        Reject{R"({"t":"FS","c":{"t":"CancelWrite"}})", E::MissingField, "c"},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":{}}})", E::MissingField, "id"},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":{"ID":7}}})", E::MissingField, "id"},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7,"id":7}}})", E::DuplicateField,
               "id"},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7},"c":{"id":7}}})",
               E::DuplicateField, "c"},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":[7]}})", E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"cancelwrite","c":{"id":7}}})", E::UnknownVariant},
        Reject{R"({"t":"FS","c":{"t":6,"c":{"id":7}}})", E::InvalidType},
        Reject{R"({"t":"FS","c":[6,{"id":7}]})", E::InvalidType},
        Reject{R"({"t":"FS","c":["CancelWrite"]})", E::InvalidLength},
        Reject{R"({"t":"FS","c":"CancelWrite"})", E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":2147483648}}})", E::InvalidValue},
        Reject{R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}}})",
               E::InvalidValue},
        Reject{R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}}})",
               E::InvalidValue},
        Reject{R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":0,"file_size":1.5}}})",
               E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"","include_hidden":1}}})",
               E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256]}}})",
               E::InvalidValue},
        Reject{R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":null}}})",
               E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"NewWrite","c":{}}})", E::MissingField, "path"},
        Reject{R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"p"}}})", E::MissingField, "id"},
        Reject{R"({"t":"FS","c":{"t":"NewWrite","c":{"files":[["a",1,2]]}}})", E::InvalidLength},
        Reject{R"({"t":"FS","c":{"t":"NewWrite","c":{"files":[{"a":1}]}}})", E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"NewWrite","c":{"files":[["a",-1]]}}})", E::InvalidValue},
        Reject{R"({"t":"FS","c":{"t":"NewWrite","c":{"files":{}}}})", E::InvalidType},
        Reject{R"({"t":"FS","c":{"t":"Rename","c":[1,"p","n"]}})", E::InvalidType}));

// ---------------------------------------------------------------------------------------------
// The configuration records inside SyncConfig: lenient fields, strict shape, strict `socks`.

ipc::Data sync(const ipc::ConfigPair& p) { return data::SyncConfig{p}; }

// Starts from a default pair and hands it to the callback by reference, so a row states only the
// fields that should differ. The rest is compared against its defaults, which is how a row proves
// that a bad value was dropped. The callback runs at once and is not kept.
ipc::ConfigPair pair_with(std::function<void(ipc::ConfigPair&)> change) {
  ipc::ConfigPair p;
  change(p);
  return p;
}

// A field of the wrong kind keeps its default while reading goes on: {"id":5,"salt":"s"} gives
// only salt. The drop covers the whole field. In {"a":true,"b":1} the number discards the good
// entry a as well, and [[256],[4]] discards both halves of key_pair. A repeated key inside a map
// is no error and the last value stays, so {"a":"1","a":"2"} gives 2. Records may be written as
// arrays that stop early; the fields not reached keep their defaults. For socks, null means no
// proxy and {} means a proxy with three empty texts.
INSTANTIATE_TEST_SUITE_P(
    SyncConfig, AcceptTest,
    testing::Values(
        Accept{R"({"t":"SyncConfig","c":null})", data::SyncConfig{}},
        Accept{R"({"t":"SyncConfig"})", data::SyncConfig{}},
        Accept{R"({"t":"SyncConfig","c":[{},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[[],[]]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[["i"],[]]})",
               sync(pair_with([](auto& p) { p.first.id = "i"; }))},
        Accept{R"({"t":"SyncConfig","c":[["i","e"],["rs",-1,5]]})",
               sync(pair_with([](auto& p) {
                 // In the positional form each record is filled in the order of its fields. The
                 // first list, ["i","e"], sets id and enc_id, and the later fields of that record
                 // stay at their defaults.
                 p.first.id = "i";
                 p.first.enc_id = "e";
                 // The second list, ["rs",-1,5], goes to the other record as rendezvous_server,
                 // nat_type and serial, so moving one of these fields in the record would change
                 // what an array means.
                 p.second.rendezvous_server = "rs";
                 p.second.nat_type = -1;
                 p.second.serial = 5;
               }))},
        Accept{R"({"t":"SyncConfig","c":[{"id":5,"salt":"s"},{}]})",
               sync(pair_with([](auto& p) { p.first.salt = "s"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"id":null,"salt":"s"},{}]})",
               sync(pair_with([](auto& p) { p.first.salt = "s"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"id":[1,[2]],"salt":"s"},{}]})",
               sync(pair_with([](auto& p) { p.first.salt = "s"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"id":{"a":{}},"salt":"s"},{}]})",
               sync(pair_with([](auto& p) { p.first.salt = "s"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"password":7,"key_confirmed":"yes"},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{},{"nat_type":2147483648,"serial":5}]})",
               sync(pair_with([](auto& p) { p.second.serial = 5; }))},
        Accept{R"({"t":"SyncConfig","c":[{},{"nat_type":1.5,"serial":1e3}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{},{"nat_type":"1","unlock_pin":"9"}]})",
               sync(pair_with([](auto& p) { p.second.unlock_pin = "9"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"key_pair":[[1,2,3],[4]]},{}]})",
               sync(pair_with([](auto& p) { p.first.key_pair = {{1, 2, 3}, {4}}; }))},
        Accept{R"({"t":"SyncConfig","c":[{"key_pair":[[256],[4]],"salt":"s"},{}]})",
               sync(pair_with([](auto& p) { p.first.salt = "s"; }))},
        Accept{R"({"t":"SyncConfig","c":[{"key_pair":[[1],[2],[3]]},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{"key_pair":{"a":[1]}},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{"key_pair":[[1]]},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":true,"a":false}},{}]})",
               sync(pair_with([](auto& p) { p.first.keys_confirmed = {{"a", false}}; }))},
        Accept{R"({"t":"SyncConfig","c":[{"keys_confirmed":{"a":true,"b":1}},{}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{},{"options":{"a":1,"b":"x"},"trusted_devices":"t"}]})",
               sync(pair_with([](auto& p) { p.second.trusted_devices = "t"; }))},
        Accept{R"({"t":"SyncConfig","c":[{},{"options":{"a":"1","a":"2"}}]})",
               sync(pair_with([](auto& p) { p.second.options = {{"a", "2"}}; }))},
        Accept{R"({"t":"SyncConfig","c":[{"unknown":[{"deep":[[]]}]},{"x":{}}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{},{"socks":null}]})", sync({})},
        Accept{R"({"t":"SyncConfig","c":[{},{"socks":{}}]})",
               sync(pair_with([](auto& p) { p.second.socks = ipc::Socks5Server{}; }))},
        Accept{R"({"t":"SyncConfig","c":[{},{"socks":["p",1]}]})",
               sync(pair_with([](auto& p) { p.second.socks = ipc::Socks5Server{"p", "", ""}; }))}));

// Dropping bad fields has limits. Both records must be there and be objects or arrays, so [{}] is
// InvalidLength and null or 5 as a record is InvalidType. An array of eight is too long for the
// first record, even though a wrong value within the length would only be dropped. A dropped value
// still counts as seen: "serial":"x" followed by "serial":1 is DuplicateField. In socks, "p" or 5
// fails the whole message instead of leaving the proxy unset. Text that is not JSON, such as nope
// or an unclosed string, is Syntax even inside a lenient field.
INSTANTIATE_TEST_SUITE_P(
    SyncConfig, RejectTest,
    testing::Values(
        Reject{R"({"t":"SyncConfig","c":[]})", E::InvalidLength},
        Reject{R"({"t":"SyncConfig","c":[{}]})", E::InvalidLength},
        Reject{R"({"t":"SyncConfig","c":[{},{},{}]})", E::InvalidLength},
        Reject{R"({"t":"SyncConfig","c":{}})", E::InvalidType},
        Reject{R"({"t":"SyncConfig","c":[5,{}]})", E::InvalidType},
        Reject{R"({"t":"SyncConfig","c":[null,{}]})", E::InvalidType},
        Reject{R"({"t":"SyncConfig","c":[[1,2,3,4,5,6,7,8],{}]})", E::InvalidLength},
        Reject{R"({"t":"SyncConfig","c":[{"id":"a","id":"a"},{}]})", E::DuplicateField, "id"},
        Reject{R"({"t":"SyncConfig","c":[{},{"serial":"x","serial":1}]})", E::DuplicateField,
               "serial"},
        Reject{R"({"t":"SyncConfig","c":[{},{"socks":"p"}]})", E::InvalidType},
        Reject{R"({"t":"SyncConfig","c":[{},{"socks":5}]})", E::InvalidType},
        Reject{R"({"t":"SyncConfig","c":[{},{"socks":["","","",""]}]})", E::InvalidLength},
        Reject{R"({"t":"SyncConfig","c":[{"id":nope},{}]})", E::Syntax},
        Reject{R"({"t":"SyncConfig","c":[{"id":"open},{}]})", E::Syntax}));

// The string scanner works on blocks of bytes: a quotation mark, a backslash or a control
// character must be found wherever it falls in a block, and the text around it kept whole.
TEST(StringScanTest, EverySpecialIsFoundAtEveryOffset) {
  // 48 bytes: 36 ASCII characters, the two bytes C3 A9 and ten capitals. The literal is split
  // after \xa9 because a hex escape takes in every hex digit that follows, so ABCDEF would
  // otherwise become part of it.
  const std::string base = "0123456789abcdefghijklmnopqrstuvwxyz\xc3\xa9" "ABCDEFGHIJ";
  const struct {
    std::string_view written;
    std::string_view read;
  } specials[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u001f", "\x1f"}};
  // Runs up to and including base.size(), so the special also stands first and last in the string.
  // With one offset skipped, that makes 48 positions for each of the four specials.
  for (std::size_t at = 0; at <= base.size(); ++at) {
    // At offset 37 the special would separate C3 from A9 and leave ill-formed UTF-8, which the
    // reader reports as a different kind of error.
    if (at == base.find('\xa9')) continue;  // inside the two bytes of the accented letter
    for (const auto& sp : specials) {
      // Value and JSON are cut at the same offset. At 3 with a newline, text is 012, a line feed
      // and then 345 and so on, while json has a backslash and an n in that place. The tail shows
      // whether the scanner resumes at the right byte.
      const std::string text = base.substr(0, at) + std::string(sp.read) + base.substr(at);
      const std::string json = R"({"t":"Theme","c":")" + base.substr(0, at) +
                               std::string(sp.written) + base.substr(at) + "\"}";
      EXPECT_EQ(ipc::data_to_json(data::Theme{text}), json) << at;
      EXPECT_EQ(ipc::decode_data(json), ipc::Data{data::Theme{text}}) << json;
      // A raw control character or an unterminated string is found at every offset too.
      std::string raw = json;
      // Counted from the end, since the escapes vary in length: 2 for the closing quotation mark
      // and brace, then the base.size() - at bytes of the tail. The tab thus lands directly after
      // the escape. At offset 48 the tail is empty and the tab sits just before the closing
      // quotation mark.
      raw.insert(raw.size() - 2 - (base.size() - at), 1, '\t');
      EXPECT_EQ(ipc::decode_data_detailed(raw).error.kind, E::Syntax) << at;
      // Cutting the last two bytes takes off the quotation mark and the brace, so the input ends
      // inside the string. With the first special at the last offset it ends in an escaped
      // quotation mark, which must not be taken for the closing one.
      EXPECT_EQ(ipc::decode_data_detailed(json.substr(0, json.size() - 2)).error.kind, E::Syntax);
    }
  }
}

}  // namespace
