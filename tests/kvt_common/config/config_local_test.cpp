/*
 * Covers the local configuration in the `_local` file: what the parser tolerates, the exact stored
 * text, and how options combine with default and override settings. `init_local_config` serves to
 * read the file back, while `get_local_option` and `set_local_option` work on state that is loaded
 * on first use. The setter rewrites the whole file from that state, so whatever the parser did not
 * keep is lost at the next change.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "support/capture_log.hpp"

namespace cfg = kvt_common::config;
using config_test::config_target;
using config_test::file_of;
using config_test::inode_of;

TEST(ConfigLocalTest, FieldsOfTheWrongShapeTakeTheirDefaultsAlone) {
  // `size` needs exactly four 32-bit integers, so three elements, or 4294967296 (2^32), reset it
  // while its neighbours survive. One element of the wrong type discards a whole array or map:
  // `fav` with a number in it becomes empty, and so does `ui_flutter` with `w = 1`.
  const std::pair<const char*, cfg::ConfigLocal> cases[] = {
      {"remote_id = \"123\"\n", {.remote_id = "123"}},
      {"remote_id = \"1\"\nsize = \"big\"\n", {.remote_id = "1"}},
      {"remote_id = \"1\"\nsize = [1, 2, 3]\n", {.remote_id = "1"}},
      {"size = [1, 2, 3, 4294967296]\nkb_layout_type = \"x\"\n", {.kb_layout_type = "x"}},
      {"size = [1, -2, 3, 4]\n", {.size = {1, -2, 3, 4}}},
      {"fav = [\"a\", 1]\nremote_id = \"r\"\n", {.remote_id = "r"}},
      {"fav = [\"a\", \"b\"]\nother = 5\n", {.fav = {"a", "b"}}},
      {"[options]\nlang = \"de\"\n[ui_flutter]\nw = 1\n", {.options = {{"lang", "de"}}}},
      // Repeats inside either map keep the later value; unknown keys may repeat.
      {"x = 1\nx = 2\n[options]\nlang = \"de\"\nlang = \"fr\"\n[ui_flutter]\nw = \"1\"\nw = \"2\"\n",
       {.options = {{"lang", "fr"}}, .ui_flutter = {{"w", "2"}}}},
  };
  for (const auto& [text, expected] : cases) {
    kvt_test::TempHome home;
    kvt_test::write_file(file_of("_local"), text);
    EXPECT_EQ(cfg::init_local_config(), expected) << text;
  }
}

TEST(ConfigLocalTest, BrokenFileGivesDefaultsAndTheNextChangeWritesThem) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  // Repeating a known top-level field makes the whole file invalid, unlike repeats of unknown keys
  // or inside the maps.
  kvt_test::write_file(file_of("_local"), "remote_id = \"a\"\nremote_id = \"b\"\n");
  // This first access triggers the load, and with it the log line checked next.
  EXPECT_EQ(cfg::get_local_option("x"), "");
  EXPECT_EQ(logs.messages_of(config_target), std::vector<std::string>{"Failed to load config '" +
                                                      file_of("_local") + "': Bad TOML data"});
  cfg::set_local_option("x", "1");
  // `remote_id` is gone: the change was applied to the defaults in memory, and those replaced the
  // broken file.
  EXPECT_EQ(cfg::init_local_config(), (cfg::ConfigLocal{.options = {{"x", "1"}}}));
}

TEST(ConfigLocalTest, StoredFormKeepsEveryFieldAndReadsBackWithTomllib) {
  kvt_test::TempHome home;
  cfg::ConfigLocal c{.remote_id = "r",
                     .kb_layout_type = "",
                     .size = {1, 2, -3, 4},
                     .fav = {"a", "b\nc"},
                     .options = {{"lang", "en"}},
                     .ui_flutter = {}};
  cfg::store_local_config(c);
  // Empty values are written too, down to the bare `[ui_flutter]` header. The lines of the
  // multi-line `fav` element are not indented, since blanks inside the quotes would become part of
  // the string.
  EXPECT_EQ(kvt_test::read_file(file_of("_local")),
            "remote_id = \"r\"\nkb_layout_type = \"\"\nsize = [\n    1,\n    2,\n    -3,\n    4,\n]\n"
            "fav = [\n    \"a\",\n    '''\nb\nc''',\n]\n\n[options]\nlang = \"en\"\n\n[ui_flutter]\n");
  EXPECT_EQ(cfg::init_local_config(), c);
  EXPECT_EQ(config_test::tomllib_compare(
                file_of("_local"),
                R"({"remote_id":"r","kb_layout_type":"","size":[1,2,-3,4],"fav":["a","b\nc"],)"
                R"("options":{"lang":"en"},"ui_flutter":{}})"),
            "same");
}

TEST(ConfigLocalTest, UnknownKeysDisappearAtTheNextWrite) {
  kvt_test::TempHome home;
  kvt_test::write_file(file_of("_local"), "stray = 1\nremote_id = \"r\"\n");
  cfg::set_local_option("k", "v");
  std::string text = kvt_test::read_file(file_of("_local"));
  EXPECT_EQ(text.find("stray"), std::string::npos);
  EXPECT_NE(text.find("remote_id = \"r\""), std::string::npos);
}

TEST(ConfigLocalTest, LangDefaultIsStoredEmptyAndAlwaysWritten) {
  kvt_test::TempHome home;
  // With "fr" as the default, a stored empty value can be told from a missing key: the first reads
  // as "", the second as "fr".
  cfg::default_local_settings().insert("lang", "fr");
  cfg::set_local_option("lang", "default");
  auto inode = inode_of(file_of("_local"));
  ASSERT_NE(inode, 0u);
  EXPECT_EQ(cfg::get_local_option("lang"), "");
  cfg::set_local_option("lang", "default");
  // The same value was set twice and still written twice; other options skip a write that changes
  // nothing.
  EXPECT_NE(inode_of(file_of("_local")), inode);
  EXPECT_EQ(cfg::init_local_config().options, (cfg::OptionMap{{"lang", ""}}));

  // The empty value removes the key; the default shows again.
  cfg::set_local_option("lang", "");
  EXPECT_EQ(cfg::get_local_option("lang"), "fr");
  EXPECT_TRUE(cfg::init_local_config().options.empty());
}

TEST(ConfigLocalTest, LocalLayersAndRefusals) {
  kvt_test::TempHome home;
  cfg::override_local_settings().insert("forced", "o");
  cfg::default_local_settings().insert("d", "A");
  cfg::override_settings().insert("general-only", "g");
  // Neither call creates the file: an overridden key refuses changes, and a value equal to the
  // default needs no entry.
  cfg::set_local_option("forced", "x");
  cfg::set_local_option("d", "A");
  EXPECT_FALSE(config_test::exists(file_of("_local")));
  EXPECT_EQ(cfg::get_local_option("forced"), "o");
  EXPECT_EQ(cfg::get_local_option("d"), "A");
  // Overrides of the general options do not reach the local ones.
  EXPECT_EQ(cfg::get_local_option("general-only"), "");

  cfg::set_local_option("d", "B");
  auto inode = inode_of(file_of("_local"));
  cfg::set_local_option("d", "B");
  EXPECT_EQ(inode_of(file_of("_local")), inode);
  EXPECT_EQ(cfg::get_local_option("d"), "B");
  // The reverse holds as well: a local option is invisible to `get_option`.
  EXPECT_EQ(cfg::get_option("d"), "");
}
