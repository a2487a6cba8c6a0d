// A payload after its tag is read straight from the text; one before its tag is buffered first.
// Both roads must give the same message, or reject with the same class of error.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ipc/data/data_json.hpp"
#include "ipc/data_samples.hpp"

namespace ipc = libtovarind::ipc;
using E = ipc::DecodeErrorKind;

namespace {

// The payload is raw JSON spliced into the message unquoted, so a string payload must bring its
// own quotes: "\"ab\"", not "ab". Both views point at literals, which outlive the run.
struct Payload {
  std::string_view tag;
  std::string_view payload;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Payload;
// without it a failure would show the struct as raw bytes.
void PrintTo(const Payload& p, std::ostream* os) { *os << p.tag << " " << p.payload; }

class BothRoadsTest : public testing::TestWithParam<Payload> {};

// No row states its expected outcome. {"NatType", "1.0"} becomes {"t":"NatType","c":1.0} and
// {"c":1.0,"t":"NatType"}, and the two results need only be equal, so accepted and rejected
// payloads can share one list.
TEST_P(BothRoadsTest, AgreeOnTheOutcome) {
  const std::string tag(GetParam().tag), payload(GetParam().payload);
  const auto direct = ipc::decode_data_detailed("{\"t\":\"" + tag + "\",\"c\":" + payload + "}");
  const auto buffered =
      ipc::decode_data_detailed("{\"c\":" + payload + ",\"t\":\"" + tag + "\"}");
  EXPECT_EQ(direct.message, buffered.message);
  EXPECT_EQ(direct.error, buffered.error);
}

// Rows tend to sit on both sides of a limit: 2147483647 and one more, 18446744073709551615 and one
// more, bytes 255 and 256, a Config pair with one, two and three elements. A new numeric or tuple
// type needs the same neighbours, since the roads are likeliest to part there.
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

// Records are tried as objects and as arrays, with members unknown, missing, repeated or of the
// wrong type. A repeated "text" matters because a buffer that kept just one of the two would hide
// from the reader what the direct road sees.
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

// The payload is a pair of records, so lengths one, two and three are tried, and each half as
// object and as array. Bad fields are followed by good ones, as in nat_type 2147483648 before
// serial 5: a road that lost its place after the bad value would give a different serial.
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

// These payloads carry a tag of their own, and its order is independent of the outer one:
// {"c":...,"t":"KeyClick"} puts the inner payload first even when the outer tag leads. Raw is
// tried at 65535 and 65536, the two sides of the 16-bit limit, and Layout with one character and
// with two.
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
  // Unlike Payload, both fields are whole messages. They must differ in nothing but the order of
  // the outer "t" and "c", or the test would compare two unrelated inputs.
  std::string_view payload_first;
  std::string_view tag_first_form;
};
void PrintTo(const BufferedOnly& c, std::ostream* os) { *os << c.payload_first; }

class BufferedFormsTest : public testing::TestWithParam<BufferedOnly> {};

TEST_P(BufferedFormsTest, ReadOnlyWhenBuffered) {
  const auto buffered = ipc::decode_data(GetParam().payload_first);
  const auto direct = ipc::decode_data(GetParam().tag_first_form);
  // This checks acceptance and not the value read; the KeyDown case at the end of the next test
  // checks a value.
  ASSERT_TRUE(buffered);
  // Read straight from the text after the tag, the same forms are refused.
  EXPECT_FALSE(direct);
}

// Indexes count from zero in variant order, so inserting a variant shifts the numbers here. In the
// object rows the {} stands where null is the usual content, either inside a tag, {"KeyDown":{}},
// or inside a unit value, {"Alt":{}}.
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

// The parameterised suite runs as Forms/BufferedFormsTest, so this plain test can share the name.
TEST(BufferedFormsTest, IndexTagsStayInRangeAndOutOfTheObjectForm) {
  using R = ipc::DecodeError;
  const auto error = [](std::string_view json) { return ipc::decode_data_detailed(json).error; };
  // Keyboard has five variants, 0 to 4, so 5 is the first index out of range. The parentheses
  // around R{...} are needed because the preprocessor would split the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(error(R"({"c":[5,"Alt"],"t":"Keyboard"})"), (R{E::InvalidValue, {}}));
  // A negative number or a float is not an index at all, so the error is about the type, while 5
  // was an index with a bad value.
  EXPECT_EQ(error(R"({"c":[-1,"Alt"],"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  EXPECT_EQ(error(R"({"c":[1.0,"Alt"],"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  // 2 would be a valid index in the array form; as the "t" of an object it is refused for its
  // type.
  EXPECT_EQ(error(R"({"c":{"t":2,"c":"Alt"},"t":"Keyboard"})"), (R{E::InvalidType, {}}));
  // The same range check holds one level further down: the three states take 0 to 2.
  EXPECT_EQ(error(R"({"c":[1,[3,null],"x"],"t":"PrivacyModeState"})"), (R{E::InvalidValue, {}}));
  EXPECT_EQ(error(R"({"c":[13,{"id":7}],"t":"FS"})"), (R{E::InvalidValue, {}}));
  // An unknown name gives the same error at the inner level and, in the next check, at the outer
  // one.
  EXPECT_EQ(error(R"({"c":{"t":"Unknown","c":1},"t":"Keyboard"})"), (R{E::UnknownVariant, {}}));
  EXPECT_EQ(error(R"({"c":{"t":"KeyDown","c":"Alt"},"t":"Nope"})"), (R{E::UnknownVariant, {}}));
  // Index 1 must select KeyDown, the second variant, and not merely be accepted.
  const auto layout = ipc::decode_data(R"({"c":[1,{"Layout":"x"}],"t":"Keyboard"})");
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, ipc::Data{ipc::data::Keyboard{ipc::keyboard::KeyDown{
                         keymote::KeyboardKey::layout(U'x')}}});
}

}  // namespace

// Generated payloads: every sample message's payload, changed at random places (values swapped
// for others, unknown members added, some deeper than the nesting limit), and payloads made up
// from nothing, read on both roads. The outcome must be the same, message or error.
namespace {

namespace bj = boost::json;

// All draws come from one generator, so adding, removing or reordering a draw changes every
// payload after it. The engine's sequence is fixed by the standard but the distribution's is not,
// so another standard library may give other payloads from the same seed.
class PayloadMaker {
 public:
  explicit PayloadMaker(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be 0: n - 1 would wrap to the largest size_t and the result could
  // be any index.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string name() {
    // Used both as member names and as string values, so random payloads sometimes hit real fields
    // and variants instead of failing at the first lookup.
    static constexpr std::string_view names[] = {
        "", "a", "t", "c", "id", "text", "name", "enabled", "proxy", "Alt", "KeyDown",
        "KeyClick", "Layout", "Raw", "Left", "Middle", "Refresh", "MoveTo", "Down", "Resolution",
        "CancelWrite", "WriteBlock", "ConnCount", "Key", "OffByPeer", "minx", "maxx", "miny",
        "maxy", "file_num", "data", "compressed", "options", "socks", "serial", "nat_type",
        "key_pair", "keys_confirmed", "N", "Y", "\xC3\xA9", "ab"};
    return std::string(names[below(std::size(names))]);
  }

  bj::value scalar() {
    // Cases 4 and 5 both reach the default, which makes a third of the scalars strings.
    switch (below(6)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: {
        // Values next to the 8, 16 and 32-bit limits: 2147483648 is one above the signed 32-bit
        // range and -2147483649 one below it.
        static constexpr std::int64_t ints[] = {0, 1, -1, 7, 255, 256, 65535, 65536,
                                                2147483647, 2147483648LL, -2147483649LL,
                                                std::numeric_limits<std::int64_t>::min()};
        return ints[below(std::size(ints))];
      }
      // The largest unsigned 64-bit value does not fit the signed table above, so it is made here.
      case 3: return below(2) == 0 ? bj::value(18446744073709551615ULL) : bj::value(1.5);
      default: return bj::string(name());
    }
  }

  bj::value deep() {
    bj::value v = bj::array{};
    // The empty array plus 140 wrappers is 141 levels, past the limit of 127. Its text is brackets
    // alone, so it does not trip may_hold_buffered_form and the roads are still compared. Moving
    // avoids copying the whole nest at each step.
    for (int k = 0; k < 140; ++k) v = bj::array{std::move(v)};
    return v;
  }

  bj::value any(int depth) {
    // From depth 4 on only scalars are made, which ends the recursion; above that half the picks
    // are scalars.
    const std::size_t pick = depth > 3 ? 0 : below(4);
    if (pick <= 1) return scalar();
    if (pick == 2) {
      bj::array a;
      for (std::size_t n = below(5); n > 0; --n) a.push_back(any(depth + 1));
      return a;
    }
    bj::object o;
    // A name drawn twice overwrites the earlier member, so the object can end up smaller than n
    // and holds no duplicates. The value is drawn before the name, since C++17 evaluates the right
    // side of an assignment first.
    for (std::size_t n = below(4); n > 0; --n) o[name()] = any(depth + 1);
    return o;
  }

  // Changes `v` at a few random places.
  void mutate(bj::value& v, int depth = 0) {
    // One visit in eight replaces the whole value, the root included, and returns so that the
    // replacement is not changed again.
    if (below(8) == 0) {
      v = below(3) == 0 ? any(depth) : scalar();
      return;
    }
    if (auto* a = v.if_array()) {
      // Elements change first and the length afterwards, so an appended scalar is left as drawn,
      // though the pop below may remove it again. Length changes are what upset payloads read as
      // tuples.
      for (auto& e : *a) mutate(e, depth + 1);
      if (below(6) == 0) a->push_back(scalar());
      if (!a->empty() && below(8) == 0) a->pop_back();
    } else if (auto* o = v.if_object()) {
      // Only values change inside the loop; inserting a member here could invalidate the
      // iterators, so the unknown one is added afterwards.
      for (auto& m : *o) mutate(m.value(), depth + 1);
      // The name is not in names[], so it cannot overwrite a made-up member. One in three of these
      // values is too deep to be read as a payload and has to be skipped.
      if (below(4) == 0) (*o)["zz_unknown"] = below(3) == 0 ? deep() : any(depth + 1);
    }
  }

 private:
  std::mt19937 rng_;
};

// True when the text may hold one of the forms only a buffered payload takes: an empty object,
// or an array whose first element is a number (a variant's index). The made-up names hold no
// brackets, so looking at the text is enough.
bool may_hold_buffered_form(std::string_view text) {
  // Enough because bj::serialize writes no spaces, so an empty object is exactly these two
  // characters.
  if (text.find("{}") != std::string_view::npos) return true;
  for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    // A minus or a digit is how a JSON number starts. Plain byte lists such as [[1],[2,3]] match
    // too; that errs towards true, which merely drops the comparison for payloads the direct road
    // rejects.
    if (next == '-' || (next >= '0' && next <= '9')) return true;
  }
  return false;
}

void expect_roads_agree(std::string_view tag, const std::string& payload) {
  const std::string t(tag);
  const auto direct = ipc::decode_data_detailed("{\"t\":\"" + t + "\",\"c\":" + payload + "}");
  const auto buffered = ipc::decode_data_detailed("{\"c\":" + payload + ",\"t\":\"" + t + "\"}");
  // What the direct road reads, the buffered road reads the same; beyond that it takes only its
  // own few forms.
  if (direct.message || !may_hold_buffered_form(payload)) {
    // At most 300 characters are shown, as a mutated payload may be very long.
    EXPECT_EQ(direct.message, buffered.message) << t << " " << payload.substr(0, 300);
    EXPECT_EQ(direct.error, buffered.error) << t << " " << payload.substr(0, 300);
  }
}

}  // namespace

TEST(BothRoadsGeneratedTest, MutatedSamplesAndMadeUpPayloadsAgree) {
  // A fixed seed lets a failure be repeated by running the test again.
  PayloadMaker maker(20261226);
  std::vector<std::pair<std::string_view, bj::value>> samples;
  for (const auto& d : kvt_test::data_samples()) {
    bj::value v = bj::parse(ipc::data_to_json(d));
    const std::string_view tag = ipc::data_variant_names[d.index()];
    // Variants written without "c" have no payload to change and are left out. The payload is
    // copied, because v ends with this iteration.
    if (const auto* c = v.as_object().if_contains("c")) samples.emplace_back(tag, *c);
  }
  // Without samples the first loop would pass having checked nothing.
  ASSERT_GT(samples.size(), 40u);
  for (int round = 0; round < 60; ++round) {
    for (const auto& [tag, payload] : samples) {
      // Each round starts again from the original, so changes do not pile up until nothing of the
      // sample is left. Round 0 sends it unchanged.
      bj::value changed = payload;
      if (round > 0) maker.mutate(changed);
      expect_roads_agree(tag, bj::serialize(changed));
      // The checks in expect_roads_agree do not stop the test themselves; leaving here reports the
      // first bad payload instead of thousands.
      if (::testing::Test::HasFailure()) return;
    }
  }
  for (int k = 0; k < 3000; ++k) {
    // Drawn from all variants, so those without content also get payloads here.
    const std::string_view tag = ipc::data_variant_names[maker.below(ipc::data_variant_count)];
    expect_roads_agree(tag, bj::serialize(maker.any(0)));
    if (::testing::Test::HasFailure()) return;
  }
}
