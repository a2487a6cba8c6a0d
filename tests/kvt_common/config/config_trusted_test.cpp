#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace cfg = kvt_common::config;
namespace ps = kvt_common::password_security;
using config_test::config_target;
using config_test::file_of;
using config_test::inode_of;

namespace {

// Milliseconds, like `day` and the `time` of a device; `day` is 86,400,000.
constexpr std::int64_t now = 1'700'000'000'000;
constexpr std::int64_t day = 24 * 3600 * 1000;

// `now` is a constant at namespace scope, so the lambda needs no capture. Tests that compare
// device times call this before the first read, because expiry is judged then.
void freeze_clock() {
  cfg::detail::set_now_ms_source([] { return now; });
}

// `std::to_string` prints the byte as a number, so `device(1, now)` has the hardware id {1} and
// the id "id1". Devices with different `hwid` arguments therefore never compare equal.
cfg::TrustedDevice device(std::uint8_t hwid, std::int64_t time, std::string name = "pc") {
  return {{hwid}, time, "id" + std::to_string(hwid), std::move(name), "Linux"};
}

// Puts a JSON text straight into the record, the way another process or an older run left it.
void store_raw_list(const std::string& json) {
  // Starts from a snapshot so that the other fields of the record survive. Going through
  // `replace_config2` instead of `set_trusted_devices` leaves a list that is already cached as it
  // was, which the caching tests rely on.
  cfg::Config2 c = cfg::config2_snapshot();
  c.trusted_devices = ps::encrypt_or_original(json, cfg::trusted_devices_max_json);
  cfg::replace_config2(c);
}

// Reads the text in the record rather than the list, so a test can tell a change that was stored
// from one made only in the cache.
std::string stored_json() {
  return ps::decrypt_or_original(cfg::init_config2().trusted_devices).value;
}

}  // namespace

// Cases that freeze the clock get the real one back after them.
class ConfigTrustedTest : public ::testing::Test {
 protected:
  kvt_test::ScopedNowMs clock_{{}};
};

TEST_F(ConfigTrustedTest, JsonForm) {
  std::vector<cfg::TrustedDevice> devices = {
      {{1, 255}, -3, "123", "Jo's \"Mac\"\n", "Mac OS"},
      {{}, 0, "", "", ""},
  };
  std::string json = cfg::trusted_devices_to_json(devices);
  EXPECT_EQ(json,
            R"([{"hwid":[1,255],"time":-3,"id":"123","name":"Jo's \"Mac\"\n","platform":"Mac OS"},)"
            R"({"hwid":[],"time":0,"id":"","name":"","platform":""}])");
  EXPECT_EQ(cfg::trusted_devices_from_json(json), devices);
  EXPECT_EQ(cfg::trusted_devices_to_json({}), "[]");
}

TEST_F(ConfigTrustedTest, JsonReading) {
  using Devices = std::vector<cfg::TrustedDevice>;
  const cfg::TrustedDevice ab{{'a', 'b'}, 5, "i", "n", "p"};
  const std::pair<const char*, std::optional<Devices>> cases[] = {
      {" [ ] \n", Devices{}},
      {R"([{"platform":"p","name":"n","id":"i","time":5,"hwid":[97,98],"extra":{"x":1}}])",
       Devices{ab}},
      {R"([["ab",5,"i","n","p"]])", Devices{ab}},
      {R"([[[97,98],5,"i","n","p"]])", Devices{ab}},
      {R"([[[97,98],5,"i","n"]])", std::nullopt},
      {R"([[[97,98],5,"i","n","p","q"]])", std::nullopt},
      {R"([{"hwid":[97],"time":5,"id":"i","name":"n"}])", std::nullopt},
      {R"([{"hwid":[97],"time":5,"id":"i","id":"j","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[97,98],"time":5,"id":"i","name":"n","platform":"p","time":5}])", std::nullopt},
      // Only a repeated field is an error: ignored keys may repeat, at any depth.
      {R"([{"x":1,"hwid":[97,98],"time":5,"x":2,"id":"i","name":"n","platform":"p"}])",
       Devices{ab}},
      {R"([{"hwid":[97,98],"time":5,"id":"i","name":"n","platform":"p","e":{"a":1,"a":2,"id":[{"id":1,"id":2}]}}])",
       Devices{ab}},
      {R"([["ab",5,"i","n","p"],{"hwid":[1],"hwid":[2],"time":5,"id":"i","name":"n","platform":"p"}])",
       std::nullopt},
      {R"([{"hwid":[256],"time":5,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[1],"time":5.0,"id":"i","name":"n","platform":"p"}])", std::nullopt},
      {R"([{"hwid":[1],"time":5,"id":1,"name":"n","platform":"p"}])", std::nullopt},
      {R"([] x)", std::nullopt},
      {R"({"hwid":[1]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(cfg::trusted_devices_from_json(text), expected) << text;
}

TEST_F(ConfigTrustedTest, NothingStoredIsAnEmptyListThatIsNotCached) {
  kvt_test::TempHome home;
  freeze_clock();
  EXPECT_EQ(cfg::get_trusted_devices_json(), "[]");
  EXPECT_FALSE(config_test::exists(file_of("2")));
  store_raw_list(cfg::trusted_devices_to_json({device(1, now)}));
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{device(1, now)});
}

TEST_F(ConfigTrustedTest, ExpiredDevicesAreDroppedWhenTheListIsFirstRead) {
  kvt_test::TempHome home;
  freeze_clock();
  const std::int64_t limit = now - 90 * day;
  store_raw_list(cfg::trusted_devices_to_json(
      {device(1, limit - 1), device(2, limit), device(3, now), device(4, INT64_MIN)}));
  std::vector<cfg::TrustedDevice> kept = {device(2, limit), device(3, now)};
  EXPECT_EQ(cfg::get_trusted_devices(), kept);
  EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(kept));

  // Later reads come from the cache: a device that passes its 90 days meanwhile stays until
  // the list is next set.
  cfg::detail::set_now_ms_source([] { return now + day; });
  EXPECT_EQ(cfg::get_trusted_devices(), kept);
  cfg::remove_trusted_devices({{9}});
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{device(3, now)});
}

TEST_F(ConfigTrustedTest, RemovingWritesEvenWhenNothingMatches) {
  kvt_test::TempHome home;
  freeze_clock();
  cfg::set_trusted_devices({device(1, now), device(2, now), device(3, now)});
  auto inode = inode_of(file_of("2"));
  cfg::remove_trusted_devices({{9}, {}});
  EXPECT_NE(inode_of(file_of("2")), inode);
  cfg::remove_trusted_devices({{1}, {3}});
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{device(2, now)});
  EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json({device(2, now)}));
}

// A device goes when an id of the request equals its hwid byte for byte and in length; the
// others stay in their order, however the ids of the list and of the request are ordered.
TEST_F(ConfigTrustedTest, RemovalMatchesWholeIdsAndKeepsTheOrder) {
  kvt_test::TempHome home;
  freeze_clock();
  auto with = [](cfg::Bytes hwid, std::string name) {
    return cfg::TrustedDevice{std::move(hwid), now, "id", std::move(name), "Linux"};
  };
  struct Case {
    const char* what;
    std::vector<cfg::TrustedDevice> stored;
    std::vector<cfg::Bytes> remove;
    std::vector<std::string> kept;  // names, in order
  };
  const Case cases[] = {
      {"prefixes and extensions of an id are other ids",
       {with({1, 2}, "a"), with({1}, "b"), with({1, 2, 3}, "c")},
       {{1, 2, 3, 4}, {1, 2}},
       {"b", "c"}},
      {"every device of a named id goes, once or many times named",
       {with({7}, "a"), with({5}, "b"), with({7}, "c"), with({7}, "d")},
       {{7}, {7}, {9}, {7}},
       {"b"}},
      {"the empty id names a device whose id is empty",
       {with({}, "a"), with({0}, "b")},
       {{}},
       {"b"}},
      {"unordered lists keep their order",
       {with({9, 9}, "a"), with({0, 1}, "b"), with({5, 0}, "c"), with({0, 0}, "d"),
        with({255}, "e")},
       {{255}, {5, 0}, {0, 0, 0}, {0, 0}},
       {"a", "b"}},
      {"an empty request removes nothing", {with({1}, "a"), with({2}, "b")}, {}, {"a", "b"}},
      {"nothing stored", {}, {{1}}, {}},
  };
  for (const Case& c : cases) {
    cfg::set_trusted_devices(c.stored);
    cfg::remove_trusted_devices(c.remove);
    std::vector<std::string> kept;
    for (const auto& d : cfg::get_trusted_devices()) kept.push_back(d.name);
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}

TEST_F(ConfigTrustedTest, ListTooLargeIsRefused) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  freeze_clock();
  cfg::set_trusted_devices({device(1, now)});
  logs.clear();

  std::size_t base = cfg::trusted_devices_to_json({device(2, now, "")}).size();
  auto big = device(2, now, std::string(cfg::trusted_devices_max_json + 1 - base, 'n'));
  ASSERT_EQ(cfg::trusted_devices_to_json({big}).size(), 1048577u);
  cfg::set_trusted_devices({big});
  EXPECT_EQ(logs.messages_of(config_target),
            std::vector<std::string>{"Trusted devices too large: 1048577"});
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{device(1, now)});

  // One byte less fits.
  big.name.pop_back();
  cfg::set_trusted_devices({big});
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{big});
  EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json({big}));
}

// The cache is process-wide, so each text gets a test (and a process) of its own.
void expect_empty_until_set_again(const char* text) {
  kvt_test::TempHome home;
  freeze_clock();
  store_raw_list(text);
  // Taken after the text is stored, so only a write made by the read itself could change it.
  auto inode = inode_of(file_of("2"));
  EXPECT_TRUE(cfg::get_trusted_devices().empty()) << text;
  EXPECT_EQ(inode_of(file_of("2")), inode);  // no write
  store_raw_list(cfg::trusted_devices_to_json({device(1, now)}));
  EXPECT_TRUE(cfg::get_trusted_devices().empty()) << text;  // cached as empty
  cfg::set_trusted_devices({device(2, now)});
  EXPECT_EQ(cfg::get_trusted_devices(), std::vector<cfg::TrustedDevice>{device(2, now)});
}

TEST_F(ConfigTrustedTest, TextThatIsNoJsonIsAnEmptyListUntilSetAgain) {
  expect_empty_until_set_again("not a list");
}

TEST_F(ConfigTrustedTest, ElementOfFourValuesEmptiesTheList) {
  expect_empty_until_set_again(R"([[[1],5,"i","n"],[[2],5,"i","n","p"]])");
}

TEST_F(ConfigTrustedTest, ElementWithoutPlatformEmptiesTheList) {
  expect_empty_until_set_again(R"([{"hwid":[1],"time":5,"id":"i","name":"n"}])");
}

TEST_F(ConfigTrustedTest, StoredTextThatDoesNotOpenIsRetried) {
  kvt_test::TempHome home;
  freeze_clock();
  cfg::Config2 c;
  c.trusted_devices = "00garbage";
  cfg::replace_config2(c);
  EXPECT_TRUE(cfg::get_trusted_devices().empty());
  EXPECT_EQ(cfg::config2_snapshot().trusted_devices, "00garbage");
  store_raw_list(cfg::trusted_devices_to_json({device(1, now)}));
  EXPECT_EQ(cfg::get_trusted_devices().size(), 1u);
}
