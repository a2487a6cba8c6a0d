// A payload after its tag is read straight from the text; one before its tag is buffered first.
// Both roads must give the same message, or reject with the same class of error.
#include <gtest/gtest.h>

#include "ipc/data/data_json.hpp"

namespace ipc = libtovarind::ipc;
using E = ipc::DecodeErrorKind;

namespace {

struct Payload {
  std::string_view tag;
  std::string_view payload;
};
void PrintTo(const Payload& p, std::ostream* os) { *os << p.tag << " " << p.payload; }

class BothRoadsTest : public testing::TestWithParam<Payload> {};

TEST_P(BothRoadsTest, AgreeOnTheOutcome) {
  const std::string tag(GetParam().tag), payload(GetParam().payload);
  const auto direct = ipc::decode_data_detailed("{\"t\":\"" + tag + "\",\"c\":" + payload + "}");
  const auto buffered =
      ipc::decode_data_detailed("{\"c\":" + payload + ",\"t\":\"" + tag + "\"}");
  EXPECT_EQ(direct.message, buffered.message);
  EXPECT_EQ(direct.error, buffered.error);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BothRoadsTest,
    testing::Values(
        Payload{"NatType", "2147483647"}, Payload{"NatType", "2147483648"},
        Payload{"NatType", "1.0"}, Payload{"NatType", "-0"}, Payload{"NatType", "null"},
        Payload{"ClickTime", "-9223372036854775808"}, Payload{"ClickTime", "9223372036854775808"},
        Payload{"UserSid", "-1"}, Payload{"ControllingSessionCount", "18446744073709551615"},
        Payload{"ControllingSessionCount", "18446744073709551616"},
        Payload{"RawMessage", "[0,255]"}, Payload{"RawMessage", "[256]"},
        Payload{"RawMessage", "\"ab\""}, Payload{"RemoveTrustedDevices", "[[1,2],\"ab\"]"},
        Payload{"Options", "{\"a\":\"1\",\"a\":\"2\"}"}, Payload{"Options", "{\"a\":1}"},
        Payload{"Config", "[\"id\",null]"}, Payload{"Config", "[\"id\"]"},
        Payload{"Config", "[\"id\",null,null]"}, Payload{"Theme", "null"},
        Payload{"Close", "null"}, Payload{"Close", "{}"}, Payload{"Close", "0"},
        Payload{"OnlineStatus", "[1,true]"}, Payload{"ConfirmedKey", "[[1],[2,3]]"},
        Payload{"SocksWs", "[null,\"N\"]"}, Payload{"SocksWs", "[{\"proxy\":\"p\"},\"Y\"]"},
        Payload{"SocksWs", "[{\"proxy\":\"p\"}]"}));

INSTANTIATE_TEST_SUITE_P(
    Records, BothRoadsTest,
    testing::Values(
        Payload{"ChatMessage", "{\"text\":\"hi\",\"extra\":[1,{}]}"},
        Payload{"ChatMessage", "{}"}, Payload{"ChatMessage", "[\"hi\"]"},
        Payload{"ChatMessage", "{\"text\":\"a\",\"text\":\"b\"}"},
        Payload{"SwitchPermission", "{\"enabled\":true}"},
        Payload{"SwitchPermission", "{\"name\":\"n\",\"enabled\":1}"},
        Payload{"Login", "{\"id\":2147483648}"}, Payload{"Login", "{}"},
        Payload{"Socks", "{}"}, Payload{"Socks", "[]"}, Payload{"Socks", "{\"proxy\":5}"},
        Payload{"Socks", "[\"a\",\"b\",\"c\",\"d\"]"}, Payload{"Socks", "\"p\""}));

INSTANTIATE_TEST_SUITE_P(
    SyncConfig, BothRoadsTest,
    testing::Values(
        Payload{"SyncConfig", "[{},{}]"}, Payload{"SyncConfig", "[[],[]]"},
        Payload{"SyncConfig", "[{}]"}, Payload{"SyncConfig", "[{},{},{}]"},
        Payload{"SyncConfig", "[[\"only id\"],[]]"},
        Payload{"SyncConfig", "[[1,2,3,4,5,6,7,8],[]]"},
        Payload{"SyncConfig", "[{\"id\":5},{}]"}, Payload{"SyncConfig", "[{\"id\":null},{}]"},
        Payload{"SyncConfig", "[{\"id\":[1,2]},{}]"},
        Payload{"SyncConfig", "[{\"id\":{\"a\":[]}},{}]"},
        Payload{"SyncConfig", "[{},{\"nat_type\":2147483648,\"serial\":5}]"},
        Payload{"SyncConfig", "[{},{\"nat_type\":1e3}]"},
        Payload{"SyncConfig", "[{\"key_pair\":[[1,2,3],[4]]},{}]"},
        Payload{"SyncConfig", "[{\"key_pair\":[[256],[]]},{}]"},
        Payload{"SyncConfig", "[{\"key_pair\":[[],[],[]]},{}]"},
        Payload{"SyncConfig", "[{\"keys_confirmed\":{\"a\":true,\"a\":false}},{}]"},
        Payload{"SyncConfig", "[{},{\"options\":{\"a\":1,\"b\":\"x\"},\"serial\":2}]"},
        Payload{"SyncConfig", "[{},{\"serial\":\"x\",\"serial\":1}]"},
        Payload{"SyncConfig", "[{},{\"socks\":null}]"},
        Payload{"SyncConfig", "[{},{\"socks\":\"s\"}]"},
        Payload{"SyncConfig", "[{},{\"socks\":[]}]"}, Payload{"SyncConfig", "[5,{}]"}));

INSTANTIATE_TEST_SUITE_P(
    Nested, BothRoadsTest,
    testing::Values(
        Payload{"Keyboard", "{\"t\":\"KeyDown\",\"c\":\"Alt\"}"},
        Payload{"Keyboard", "{\"c\":{\"Layout\":\"\\u00e9\"},\"t\":\"KeyClick\"}"},
        Payload{"Keyboard", "[\"KeyUp\",{\"Raw\":65535}]"},
        Payload{"Keyboard", "[\"KeyUp\",{\"Raw\":65536}]"},
        Payload{"Keyboard", "{\"t\":\"KeyDown\",\"c\":\"Layout\"}"},
        Payload{"Keyboard", "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"ab\"}}"},
        Payload{"Keyboard", "{\"t\":\"KeyDown\",\"c\":{}}"},
        Payload{"Keyboard", "{\"t\":\"KeyDown\"}"},
        Payload{"Mouse", "{\"t\":\"Refresh\"}"}, Payload{"Mouse", "[\"Refresh\",null]"},
        Payload{"Mouse", "{\"t\":\"Refresh\",\"c\":{}}"},
        Payload{"Mouse", "{\"t\":\"MoveTo\",\"c\":[10,-20]}"},
        Payload{"Mouse", "{\"t\":\"MoveTo\",\"c\":[10]}"},
        Payload{"Mouse", "{\"t\":\"Down\",\"c\":{\"Middle\":null}}"},
        Payload{"Control", "{\"t\":\"Resolution\",\"c\":{\"minx\":0,\"maxx\":1,\"miny\":2,\"maxy\":3}}"},
        Payload{"Control", "{\"t\":\"Resolution\",\"c\":{\"minx\":0}}"},
        Payload{"DataPortableService", "{\"t\":\"ConnCount\"}"},
        Payload{"DataPortableService", "{\"c\":[1,2],\"t\":\"Key\"}"},
        Payload{"DataPortableService", "{\"t\":\"Key\"}"},
        Payload{"PrivacyModeState", "[1,{\"t\":\"OffByPeer\"},\"x\"]"},
        Payload{"PrivacyModeState", "[1,[\"OffByPeer\"],\"x\"]"},
        Payload{"FS", "{\"t\":\"CancelWrite\",\"c\":{\"id\":7}}"},
        Payload{"FS", "{\"c\":{\"id\":7},\"t\":\"CancelWrite\"}"},
        Payload{"FS", "[\"CancelWrite\",{\"id\":7,\"id\":7}]"},
        Payload{"FS", "{\"t\":\"WriteBlock\",\"c\":{\"id\":1,\"file_num\":0,\"data\":\"abc\",\"compressed\":false}}"}));

// The forms that only a buffered payload takes: a variant's index as the first element of the
// array form, and an empty object where the text road wants null.
struct BufferedOnly {
  std::string_view payload_first;
  std::string_view tag_first_form;
};
void PrintTo(const BufferedOnly& c, std::ostream* os) { *os << c.payload_first; }

class BufferedFormsTest : public testing::TestWithParam<BufferedOnly> {};

TEST_P(BufferedFormsTest, ReadOnlyWhenBuffered) {
  const auto buffered = ipc::decode_data(GetParam().payload_first);
  const auto direct = ipc::decode_data(GetParam().tag_first_form);
  ASSERT_TRUE(buffered);
  // Read straight from the text after the tag, the same forms are refused.
  EXPECT_FALSE(direct);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BufferedFormsTest,
    testing::Values(
        BufferedOnly{R"({"c":[2,"Alt"],"t":"Keyboard"})", R"({"t":"Keyboard","c":[2,"Alt"]})"},
        BufferedOnly{R"({"c":{"t":{"KeyDown":{}},"c":"Alt"},"t":"Keyboard"})",
                     R"({"t":"Keyboard","c":{"t":{"KeyDown":{}},"c":"Alt"}})"},
        BufferedOnly{R"({"c":{"t":"KeyDown","c":{"Alt":{}}},"t":"Keyboard"})",
                     R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})"},
        BufferedOnly{R"({"c":["Down",{"Left":{}}],"t":"Mouse"})",
                     R"({"t":"Mouse","c":["Down",{"Left":{}}]})"},
        BufferedOnly{R"({"c":[7,null],"t":"Mouse"})", R"({"t":"Mouse","c":[7,null]})"},
        BufferedOnly{R"({"c":[0,{"minx":0,"maxx":1,"miny":2,"maxy":3}],"t":"Control"})",
                     R"({"t":"Control","c":[0,{"minx":0,"maxx":1,"miny":2,"maxy":3}]})"},
        BufferedOnly{R"({"c":[1,[1,null],"x"],"t":"PrivacyModeState"})",
                     R"({"t":"PrivacyModeState","c":[1,[1,null],"x"]})"},
        BufferedOnly{R"({"c":[3,[[1],5]],"t":"DataPortableService"})",
                     R"({"t":"DataPortableService","c":[3,[[1],5]]})"},
        BufferedOnly{R"({"c":[6,{"id":7}],"t":"FS"})", R"({"t":"FS","c":[6,{"id":7}]})"},
        BufferedOnly{R"({"c":{"t":{"CancelWrite":{}},"c":{"id":7}},"t":"FS"})",
                     R"({"t":"FS","c":{"t":{"CancelWrite":{}},"c":{"id":7}}})"}));

TEST(BufferedFormsTest, IndexTagsStayInRangeAndOutOfTheObjectForm) {
  using R = ipc::DecodeError;
  const auto error = [](std::string_view json) { return ipc::decode_data_detailed(json).error; };
  EXPECT_EQ(error(R"({"c":[5,"Alt"],"t":"Keyboard"})"), (R{E::InvalidValue, {}}));
  EXPECT_EQ(error(R"({"c":[-1,"Alt"],"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  EXPECT_EQ(error(R"({"c":[1.0,"Alt"],"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  EXPECT_EQ(error(R"({"c":{"t":2,"c":"Alt"},"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  EXPECT_EQ(error(R"({"c":[1,[3,null],"x"],"t":"PrivacyModeState"})"), (R{E::InvalidValue, {}}));
  EXPECT_EQ(error(R"({"c":[13,{"id":7}],"t":"FS"})"), (R{E::InvalidValue, {}}));
  EXPECT_EQ(error(R"({"c":{"t":"Unknown","c":1},"t":"Keyboard"})"), (R{E::UnknownVariant, {}}));
  EXPECT_EQ(error(R"({"c":{"t":"KeyDown","c":"Alt"},"t":"Nope"})"), (R{E::UnknownVariant, {}}));
  const auto layout = ipc::decode_data(R"({"c":[1,{"Layout":"x"}],"t":"Keyboard"})");
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, ipc::Data{ipc::data::Keyboard{ipc::keyboard::KeyDown{
                         keymote::KeyboardKey::layout(U'x')}}});
}

}  // namespace
