/*
 * Checks which rendezvous server is chosen and listed, how serial and NAT type are stored, and how
 * measured latencies pick the server to store. For the single server the tests establish this
 * order: process-wide primary, custom setting, process-wide secondary, stored server, then the
 * first listed one. The list follows the first three sources but skips the stored server. Serial,
 * NAT type and the stored server live in file_of("2"), whose inode shows whether a call wrote.
 */
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "kvt_common/build_settings.hpp"
#include "kvt_common/config/config.hpp"
#include "support/capture_log.hpp"

namespace cfg = kvt_common::config;
using config_test::config_target;
using config_test::file_of;
using config_test::inode_of;

namespace {
// Must be a name without a port, because the server list test appends ":21116" to it.
const std::string builtin(kvt_common::build_settings::rendezvous_server());
using Servers = std::vector<std::string>;
}  // namespace

TEST(ConfigRendezvousTest, CustomServerComesFirst) {
  const std::tuple<const char*, const char*, Servers> cases[] = {
      {"10.0.0.5", "10.0.0.5:21116", {"10.0.0.5"}},
      {"rs.example:4000", "rs.example:4000", {"rs.example:4000"}},
      {"fe80::1", "fe80::1", {"fe80::1"}},
  };
  for (const auto& [custom, server, servers] : cases) {
    kvt_test::TempHome home;
    // A default setting is enough to take precedence over the stored server; the custom server
    // need not be a stored option.
    cfg::default_settings().insert("custom-rendezvous-server", custom);
    cfg::replace_config2(cfg::Config2{.rendezvous_server = "stored.example"});
    EXPECT_EQ(cfg::get_rendezvous_server(), server) << custom;
    EXPECT_EQ(cfg::get_rendezvous_servers(), servers) << custom;
  }
}

TEST(ConfigRendezvousTest, StoredServerIsUsedButNotListed) {
  kvt_test::TempHome home;
  cfg::replace_config2(cfg::Config2{.rendezvous_server = "stored.example"});
  EXPECT_EQ(cfg::get_rendezvous_server(), "stored.example:21116");
  // The stored server answers the single lookup only; the list still falls back to the built-in
  // one.
  EXPECT_EQ(cfg::get_rendezvous_servers(), Servers{builtin});
}

TEST(ConfigRendezvousTest, ServerListCountsOnlyAboveSerialThree) {
  // Serial 3 ignores the list and 4 uses it. Empty entries and those without a dot are dropped,
  // but blanks are not trimmed, so " b.example" keeps its leading space. When no entry survives,
  // the built-in server is used.
  const std::tuple<std::int32_t, const char*, Servers> cases[] = {
      {3, "a.example,b.example", {builtin}},
      {-1, "a.example", {builtin}},
      {4, "a.example,b.example", {"a.example", "b.example"}},
      {4, "a.example,,nodot, b.example,", {"a.example", " b.example"}},
      {4, "nodot,also", {builtin}},
      {4, "", {builtin}},
  };
  for (const auto& [serial, list, servers] : cases) {
    kvt_test::TempHome home;
    cfg::replace_config2(cfg::Config2{.serial = serial, .options = {{"rendezvous-servers", list}}});
    EXPECT_EQ(cfg::get_rendezvous_servers(), servers) << serial << " " << list;
    // No server is stored in these records, so the single lookup takes the first listed one and
    // adds the default port.
    EXPECT_EQ(cfg::get_rendezvous_server(), servers.front() + ":21116") << serial << " " << list;
  }
}

TEST(ConfigRendezvousTest, ProcessWideServersStandAroundTheCustomSetting) {
  kvt_test::TempHome home;
  // Each step below adds a stronger source while the weaker ones stay set: secondary beats stored,
  // custom beats secondary, primary beats custom.
  cfg::set_secondary_rendezvous_server("second.example");
  cfg::replace_config2(cfg::Config2{.rendezvous_server = "stored.example"});
  EXPECT_EQ(cfg::get_rendezvous_server(), "second.example:21116");
  EXPECT_EQ(cfg::get_rendezvous_servers(), Servers{"second.example"});
  cfg::set_option("custom-rendezvous-server", "custom.example");
  EXPECT_EQ(cfg::get_rendezvous_server(), "custom.example:21116");
  cfg::set_primary_rendezvous_server("first.example:9");
  EXPECT_EQ(cfg::get_rendezvous_server(), "first.example:9");
  EXPECT_EQ(cfg::get_rendezvous_servers(), Servers{"first.example:9"});
}

TEST(ConfigRendezvousTest, SerialReadsAsAtLeastThree) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 3}, {-5, 3}, {3, 3}, {7, 7}};
  for (auto [stored, read] : cases) {
    kvt_test::TempHome home;
    cfg::set_serial(stored);
    EXPECT_EQ(cfg::get_serial(), read) << stored;
    // The lower bound of 3 is applied on reading only; the record keeps the raw number, such as
    // -5.
    EXPECT_EQ(cfg::config2_snapshot().serial, stored);
  }
}

TEST(ConfigRendezvousTest, NatTypeAndSerialWriteOnlyOnChange) {
  kvt_test::TempHome home;
  // Zero is what a fresh record already holds, so neither call creates the file.
  cfg::set_nat_type(0);
  cfg::set_serial(0);
  EXPECT_FALSE(config_test::exists(file_of("2")));
  cfg::set_nat_type(static_cast<std::int32_t>(cfg::NatType::SYMMETRIC));
  auto inode = inode_of(file_of("2"));
  // The same value as SYMMETRIC given as a plain number; it must count as unchanged.
  cfg::set_nat_type(2);
  EXPECT_EQ(inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::get_nat_type(), 2);
  cfg::set_serial(5);
  EXPECT_NE(inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::init_config2(), (cfg::Config2{.nat_type = 2, .serial = 5}));
}

TEST(ConfigRendezvousTest, FastestReachableServerBecomesTheStoredOne) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  // Results of zero or less are recorded but cannot become the stored server. The maximum of -1
  // and 0 is 0.
  cfg::update_server_latency("a.example", -1);
  cfg::update_server_latency("b.example", 0);
  EXPECT_FALSE(config_test::exists(file_of("2")));
  EXPECT_EQ(cfg::max_server_latency(), 0);

  // 900 is the only positive result, so c.example is stored; 300 then beats it. The maximum still
  // covers all recorded results and stays 900.
  cfg::update_server_latency("c.example", 900);
  EXPECT_EQ(cfg::config2_snapshot().rendezvous_server, "c.example");
  cfg::update_server_latency("d.example", 300);
  EXPECT_EQ(cfg::init_config2().rendezvous_server, "d.example");
  EXPECT_EQ(cfg::max_server_latency(), 900);
  // Each change logs two lines, the new server and then the whole map, ordered by server name.
  EXPECT_EQ(logs.messages_of(config_target),
            (std::vector<std::string>{
                "Update rendezvous_server in config to c.example",
                R"({"a.example": -1, "b.example": 0, "c.example": 900})",
                "Update rendezvous_server in config to d.example",
                R"({"a.example": -1, "b.example": 0, "c.example": 900, "d.example": 300})"}));

  // The best one is stored already: no log line, no write.
  logs.clear();
  auto inode = inode_of(file_of("2"));
  // The slow server enters the map, but d.example with 300 remains the fastest.
  cfg::update_server_latency("e.example", 5000);
  EXPECT_TRUE(logs.messages_of(config_target).empty());
  EXPECT_EQ(inode_of(file_of("2")), inode);

  cfg::clear_server_latencies();
  EXPECT_EQ(cfg::max_server_latency(), 0);
  EXPECT_TRUE(cfg::server_latencies_snapshot().empty());
}

TEST(ConfigRendezvousTest, LatencyMapLogQuotesServerTextsWithEscapes) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  // The update line shows the text raw; only the map line escapes the quote and the backslash.
  cfg::update_server_latency("odd\"name\\.example", 7);
  EXPECT_EQ(logs.messages_of(config_target),
            (std::vector<std::string>{"Update rendezvous_server in config to odd\"name\\.example",
                                      R"({"odd\"name\\.example": 7})"}));
}

TEST(ConfigRendezvousTest, OnlyUnreachableServersLeaveTheRecordAlone) {
  kvt_test::TempHome home;
  cfg::update_server_latency("a.example", -1);
  cfg::update_server_latency("b.example", -1);
  // With only failures recorded the maximum is -1, whereas an empty map gives 0.
  EXPECT_EQ(cfg::max_server_latency(), -1);
  EXPECT_EQ(cfg::config2_snapshot(), cfg::Config2{});
  EXPECT_FALSE(config_test::exists(file_of("2")));
}

TEST(ConfigRendezvousTest, ResultsRecordedTogetherWriteTheFastestOnce) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  // A later entry of the same server replaces its earlier one, as one call after another would.
  const std::vector<cfg::ServerLatency> batch = {
      {"a.example", 900}, {"b.example", 300}, {"c.example", -1}, {"a.example", 100}};
  // The choice is made once, after the whole batch is recorded: a.example ends at 100 and beats
  // 300. Choosing after every entry would have logged a.example, b.example and a.example again.
  cfg::update_server_latencies(batch);
  EXPECT_EQ(cfg::init_config2().rendezvous_server, "a.example");
  EXPECT_EQ(cfg::server_latencies_snapshot(),
            (std::map<std::string, std::int64_t>{
                {"a.example", 100}, {"b.example", 300}, {"c.example", -1}}));
  EXPECT_EQ(logs.messages_of(config_target),
            (std::vector<std::string>{"Update rendezvous_server in config to a.example",
                                      R"({"a.example": 100, "b.example": 300, "c.example": -1})"}));

  // Nothing faster among them: the file stays as it is.
  auto inode = inode_of(file_of("2"));
  cfg::update_server_latencies(std::vector<cfg::ServerLatency>{{"d.example", 500}, {"e.example", -1}});
  // An empty batch is allowed and writes nothing.
  cfg::update_server_latencies({});
  EXPECT_EQ(inode_of(file_of("2")), inode);
  cfg::clear_server_latencies();
}
