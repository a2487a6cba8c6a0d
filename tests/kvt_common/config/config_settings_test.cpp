/*
 * Checks how options and the proxy setting are resolved from three layers, and when a setter
 * writes. Override entries win over stored ones, and stored ones over defaults; the override and
 * default maps are filled in the test, while stored values live in file_of("2"). Setters refuse
 * overridden keys and skip writes that would change nothing, which the tests see from an unchanged
 * inode. The last test runs setters and getters from several threads and compares memory with the
 * file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"

namespace cfg = kvt_common::config;
using config_test::file_of;
using config_test::inode_of;

TEST(ConfigSettingsTest, LayersOverrideStoredDefault) {
  kvt_test::TempHome home;
  cfg::override_settings().insert("forced", "o");
  // An entry counts by being present, not by its text: this empty override still hides both the
  // stored and the default value.
  cfg::override_settings().insert("forced-empty", "");
  cfg::default_settings().insert("forced", "d");
  cfg::default_settings().insert("forced-empty", "d");
  cfg::default_settings().insert("only-default", "d");
  cfg::default_settings().insert("stored-over-default", "d");
  cfg::replace_config2(cfg::Config2{.options = {{"forced", "s"},
                                                {"forced-empty", "s"},
                                                {"stored-over-default", "s"},
                                                {"stored-empty", ""}}});

  // "stored-empty" and "nowhere" both read as the empty text, so get_option cannot tell an empty
  // value from a missing key; get_options can, as it lists only the former.
  const std::pair<const char*, const char*> cases[] = {
      {"forced", "o"},           {"forced-empty", ""}, {"only-default", "d"},
      {"stored-over-default", "s"}, {"stored-empty", ""}, {"nowhere", ""},
      {"password", ""},  // the fixed entry is for the permanent password only
  };
  for (auto [key, value] : cases) EXPECT_EQ(cfg::get_option(key), value) << key;

  EXPECT_EQ(cfg::get_options(), (cfg::OptionMap{{"forced", "o"},
                                                 {"forced-empty", ""},
                                                 {"only-default", "d"},
                                                 {"stored-over-default", "s"},
                                                 {"stored-empty", ""}}));
}

TEST(ConfigSettingsTest, SetOptionRefusesForcedKeysAndDefaultValues) {
  kvt_test::TempHome home;
  cfg::override_settings().insert("forced", "o");
  cfg::default_settings().insert("with-default", "A");
  cfg::default_settings().insert("empty-default", "");
  // Puts the values straight into the record, past the checks of set_option, which would refuse
  // the entry for "forced".
  cfg::replace_config2(
      cfg::Config2{.options = {{"forced", "s"}, {"with-default", "B"}, {"empty-default", "x"}}});
  auto inode = inode_of(file_of("2"));

  cfg::set_option("forced", "new");
  cfg::set_option("forced", "");
  // Asking for the default value is ignored and does not remove the stored one: "B" stays in force
  // although "A" was requested.
  cfg::set_option("with-default", "A");
  cfg::set_option("empty-default", "");
  EXPECT_EQ(inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::config2_snapshot().options,
            (cfg::OptionMap{{"forced", "s"}, {"with-default", "B"}, {"empty-default", "x"}}));
  EXPECT_EQ(cfg::get_option("with-default"), "B");
  EXPECT_EQ(cfg::get_option("empty-default"), "x");
}

TEST(ConfigSettingsTest, SetOptionWritesOnlyOnChange) {
  kvt_test::TempHome home;
  // Removing a key that is not stored changes nothing, so not even an empty file is created.
  cfg::set_option("absent", "");
  EXPECT_FALSE(config_test::exists(file_of("2")));

  cfg::set_option("k", "v");
  auto first = inode_of(file_of("2"));
  // The file must exist by now, or the comparisons below would say nothing about writes.
  ASSERT_NE(first, 0u);
  cfg::set_option("k", "v");
  EXPECT_EQ(inode_of(file_of("2")), first);

  cfg::set_option("k", "w");
  auto second = inode_of(file_of("2"));
  EXPECT_NE(second, first);
  EXPECT_EQ(cfg::init_config2().options, (cfg::OptionMap{{"k", "w"}}));

  // For set_option the empty text means removal: the key leaves the stored map.
  cfg::set_option("k", "");
  EXPECT_NE(inode_of(file_of("2")), second);
  EXPECT_TRUE(cfg::init_config2().options.empty());
  EXPECT_EQ(cfg::get_option("k"), "");
}

TEST(ConfigSettingsTest, SetOptionsReplacesTheStoredMap) {
  kvt_test::TempHome home;
  cfg::override_settings().insert("forced", "o");
  cfg::default_settings().insert("with-default", "A");
  cfg::default_settings().insert("shadowed", "D");
  cfg::set_options({{"a", "1"}, {"b", "2"}});
  auto inode = inode_of(file_of("2"));

  // Equal once refused entries are dropped: no write.
  cfg::set_options({{"b", "2"}, {"a", "1"}, {"forced", "x"}, {"with-default", "A"}});
  // Entry order does not matter, and the overridden key and the entry equal to its default are
  // filtered out before the comparison, leaving the stored a=1, b=2.
  EXPECT_EQ(inode_of(file_of("2")), inode);

  // Absent keys disappear; empty values are stored and hide the default.
  cfg::set_options({{"a", "1"}, {"shadowed", ""}});
  EXPECT_NE(inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::init_config2().options, (cfg::OptionMap{{"a", "1"}, {"shadowed", ""}}));
  // Unlike set_option, set_options keeps an empty value as an entry, which then hides the default
  // "D".
  EXPECT_EQ(cfg::get_option("shadowed"), "");
  EXPECT_EQ(cfg::get_option("b"), "");

  cfg::set_options({});
  EXPECT_TRUE(cfg::init_config2().options.empty());
  inode = inode_of(file_of("2"));
  // The stored map is already empty, so the second call has nothing to change.
  cfg::set_options({});
  EXPECT_EQ(inode_of(file_of("2")), inode);
}

TEST(ConfigSettingsTest, OptionCanSave) {
  cfg::SettingsMap over, def;
  over.insert("forced", "");
  def.insert("d", "A");
  def.insert("e", "");
  // An overridden key is refused whatever the value; otherwise only a value equal to the default
  // is. The comparison is exact, so "a" may be saved over the default "A", and "other" without a
  // default accepts even the empty text.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"forced", "x", false}, {"forced", "", false}, {"d", "A", false}, {"d", "a", true},
      {"d", "", true},        {"e", "", false},      {"e", "x", true},  {"other", "", true},
  };
  for (auto [key, value, can] : cases)
    EXPECT_EQ(cfg::option_can_save(over, key, def, value), can) << key << "=" << value;
}

// --- Proxy setting -------------------------------------------------------------------------------

TEST(ConfigSocksTest, ForcedProxyWinsAndLocksTheSetting) {
  kvt_test::TempHome home;
  // The presence of proxy-url is what forces the proxy, even when it is empty. The user name then
  // comes from the overrides and the missing password reads as empty; nothing is mixed in from the
  // stored record.
  cfg::override_settings().insert("proxy-url", "");
  cfg::override_settings().insert("proxy-username", "ou");
  cfg::replace_config2(cfg::Config2{.socks = cfg::Socks5Server{"stored:1", "", ""}});
  EXPECT_EQ(cfg::get_socks(), (cfg::Socks5Server{"", "ou", ""}));
  // While the proxy is forced, clearing and replacing are both ignored and the stored record stays
  // untouched.
  cfg::set_socks(std::nullopt);
  cfg::set_socks(cfg::Socks5Server{"other:2", "", ""});
  EXPECT_EQ(cfg::config2_snapshot().socks, (cfg::Socks5Server{"stored:1", "", ""}));
}

TEST(ConfigSocksTest, CredentialsWithoutAddressForceNothing) {
  kvt_test::TempHome home;
  cfg::override_settings().insert("proxy-username", "ou");
  cfg::override_settings().insert("proxy-password", "op");
  // Without a forced proxy-url the other two overrides have no effect, neither alone nor on the
  // record stored next.
  EXPECT_EQ(cfg::get_socks(), std::nullopt);
  cfg::set_socks(cfg::Socks5Server{"h:1", "u", "p"});
  EXPECT_EQ(cfg::get_socks(), (cfg::Socks5Server{"h:1", "u", "p"}));
}

TEST(ConfigSocksTest, RecordEqualToTheDefaultsIsNotStored) {
  kvt_test::TempHome home;
  cfg::default_settings().insert("proxy-url", "d:1");
  cfg::default_settings().insert("proxy-username", "du");
  cfg::default_settings().insert("proxy-password", "dp");
  // Nothing is stored yet and all three fields match the defaults, so the call is dropped and
  // get_socks builds the same record from them.
  cfg::set_socks(cfg::Socks5Server{"d:1", "du", "dp"});
  EXPECT_FALSE(config_test::exists(file_of("2")));
  EXPECT_EQ(cfg::config2_snapshot().socks, std::nullopt);
  EXPECT_EQ(cfg::get_socks(), (cfg::Socks5Server{"d:1", "du", "dp"}));
}

TEST(ConfigSocksTest, MissingDefaultCredentialsMakeTheRecordDiffer) {
  kvt_test::TempHome home;
  cfg::default_settings().insert("proxy-url", "d:1");
  // A missing default user name or password does not count as equal to an empty one here, so the
  // record is stored although get_socks would return the same values.
  cfg::set_socks(cfg::Socks5Server{"d:1", "", ""});
  EXPECT_EQ(cfg::config2_snapshot().socks, (cfg::Socks5Server{"d:1", "", ""}));
  EXPECT_TRUE(config_test::exists(file_of("2")));
}

TEST(ConfigSocksTest, StoredRecordIsReplacedEvenByTheDefaults) {
  kvt_test::TempHome home;
  cfg::default_settings().insert("proxy-url", "d:1");
  cfg::default_settings().insert("proxy-username", "du");
  cfg::default_settings().insert("proxy-password", "dp");
  cfg::set_socks(cfg::Socks5Server{"s:1", "su", "sp"});
  auto inode = inode_of(file_of("2"));
  cfg::set_socks(cfg::Socks5Server{"s:1", "su", "sp"});
  EXPECT_EQ(inode_of(file_of("2")), inode);

  // The rule about default values applies only while no record is stored. Ignoring this call would
  // leave "s:1" in force.
  cfg::set_socks(cfg::Socks5Server{"d:1", "du", "dp"});
  EXPECT_NE(inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::config2_snapshot().socks, (cfg::Socks5Server{"d:1", "du", "dp"}));
}

TEST(ConfigSocksTest, ClearingFallsBackToTheDefaultsAndDropsTheTable) {
  kvt_test::TempHome home;
  cfg::default_settings().insert("proxy-url", "d:1");
  cfg::set_socks(cfg::Socks5Server{"s:1", "", "secret"});
  // The table header is readable in the file, but the password must not appear there in plain
  // text.
  EXPECT_NE(kvt_test::read_file(file_of("2")).find("[socks]"), std::string::npos);
  EXPECT_EQ(kvt_test::read_file(file_of("2")).find("secret"), std::string::npos);

  cfg::set_socks(std::nullopt);
  EXPECT_EQ(kvt_test::read_file(file_of("2")).find("[socks]"), std::string::npos);
  // With the stored record gone, the default address answers, and its missing credentials read as
  // empty texts.
  EXPECT_EQ(cfg::get_socks(), (cfg::Socks5Server{"d:1", "", ""}));

  // Nothing stored and none given: nothing to do.
  auto inode = inode_of(file_of("2"));
  cfg::set_socks(std::nullopt);
  EXPECT_EQ(inode_of(file_of("2")), inode);
}

TEST(ConfigSettingsTest, ConcurrentWritersLeaveTheFileWithTheLastValues) {
  kvt_test::TempHome home;
  std::vector<std::thread> threads;
  // Each thread writes only its own key, so the final value of every key is certain to be "19",
  // however the threads interleave. Every write also has to keep the other seven keys; a lost
  // update would show as a missing or older entry.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        cfg::set_option("key-" + std::to_string(t), std::to_string(i));
        // Reads the key of the next thread, with thread 7 wrapping round to key-0, so that reads
        // overlap writes made elsewhere.
        cfg::get_option("key-" + std::to_string((t + 1) % 8));
        cfg::get_options();
      }
    });
  }
  for (auto& th : threads) th.join();
  cfg::OptionMap expected;
  for (int t = 0; t < 8; ++t) expected.insert_or_assign("key-" + std::to_string(t), "19");
  EXPECT_EQ(cfg::get_options(), expected);
  // Memory alone could be right while an older state reached the disk last, so the reloaded file
  // is compared as well.
  EXPECT_EQ(cfg::init_config2().options, expected);
  // Only the record itself may remain in the directory; a leftover temporary file would raise the
  // count.
  EXPECT_EQ(config_test::config_dir_entries().size(), 1u);
}
