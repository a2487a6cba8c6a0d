/*
 * Signs small JSON configurations with a freshly made key pair, hands them to the loader together
 * with that pair's public key, and checks what reaches the settings maps, the application name and
 * the log. The signed text is the base64 form of a signature followed by the JSON, so a rejection
 * can come from decoding, from verification or from parsing, each with its own message. Tests
 * compare snapshots taken before and after a call, and reading the captured log also empties it.
 * The last group puts the same kind of text into a file beside a pretend executable and goes
 * through the path-based entry point.
 */
#include "common/custom_client_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvt_common/build_settings.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/settings.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

namespace {

namespace cfg = kvt_common::config;
using libtovarind::common::apply_custom_client_config;
using libtovarind::common::load_custom_client_config_for;
using Values = cfg::SettingsValues;

// For one byte the length macro gives 5: four characters including padding, and one more for the
// NUL that sodium_bin2base64 writes inside the buffer. The original variant uses '+' and '/' and
// keeps the '=' padding, which is the form the loader accepts.
std::string to_base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Each object makes a new pair, so a second KeyPair stands for a signer whose texts do not verify
// under the first one's public key.
struct KeyPair {
  std::vector<unsigned char> public_key = std::vector<unsigned char>(crypto_sign_PUBLICKEYBYTES);
  std::vector<unsigned char> secret_key = std::vector<unsigned char>(crypto_sign_SECRETKEYBYTES);
  // The member initialisers have already sized both vectors when this body runs, so the raw
  // pointers lead to storage of the right length.
  KeyPair() { crypto_sign_keypair(public_key.data(), secret_key.data()); }
  std::string public_base64() const { return to_base64(public_key); }

  // The combined form: 64-byte signature, then the message.
  std::vector<unsigned char> sign_bytes(std::string_view message) const {
    // crypto_sign writes the signature and a copy of the message, so the buffer needs room for
    // both and is then cut to the length reported. An empty message gives 64 bytes.
    std::vector<unsigned char> out(crypto_sign_BYTES + message.size());
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), secret_key.data());
    out.resize(len);
    return out;
  }
  std::string sign(std::string_view message) const { return to_base64(sign_bytes(message)); }
};

// Everything the configuration may change.
struct State {
  std::string app_name;
  std::map<std::string, Values> maps;
  // Compares the name and each map entry by entry, so a single EXPECT_EQ of two states covers the
  // whole configuration.
  bool operator==(const State&) const = default;
};

// Copies the values instead of keeping references to the live maps, so a state taken earlier is
// not altered by a later call. The strings are labels that pair up the maps of two states and
// appear in failure output.
State capture_state() {
  return {cfg::app_name(),
          {{"override", cfg::override_settings().snapshot()},
           {"default", cfg::default_settings().snapshot()},
           {"override_local", cfg::override_local_settings().snapshot()},
           {"default_local", cfg::default_local_settings().snapshot()},
           {"override_display", cfg::override_display_settings().snapshot()},
           {"default_display", cfg::default_display_settings().snapshot()},
           {"builtin", cfg::builtin_settings().snapshot()},
           {"fixed", cfg::fixed_settings().snapshot()}}};
}

class CustomClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so both non-negative results are accepted.
    ASSERT_GE(sodium_init(), 0);
    // Discards records left from before the test; otherwise the first errors() call would report
    // them.
    kvt_test::capture_logs().take();
  }

  // Applies a signed JSON text with the test key.
  void apply_signed(std::string_view json) { apply_custom_client_config(keys.sign(json), key()); }
  std::string key() const { return keys.public_base64(); }

  // The Error messages logged since the last call; every one must carry the module's target.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : kvt_test::capture_logs().take()) {
      // Level, target and source file are checked for each record here, so a test that compares
      // only messages, or expects none, also notices a warning or a record from another module.
      EXPECT_EQ(r.level, kvt_common::log::Level::Error);
      EXPECT_EQ(r.target, "libtovarind::common");
      // A search backwards from position 0 can match only at index 0, which makes this a prefix
      // test.
      EXPECT_EQ(r.file.rfind("src/common/", 0), 0u) << r.file;
      out.push_back(r.message);
    }
    return out;
  }

  kvt_test::TempHome home;
  KeyPair keys;
};

using Messages = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Failures: the message, and nothing applied (not even "app-name").

TEST_F(CustomClientConfigTest, EveryRejectedTextLeavesEverythingUnchanged) {
  // Holds an application name, a top-level string and a nested setting, so a text applied in part
  // would show up in the state comparison whichever part got through.
  const std::string good = R"({"app-name":"Acme","password":"pw","override-settings":{"theme":"dark"}})";
  const std::string signed_good = keys.sign(good);
  KeyPair other;

  auto altered = keys.sign_bytes(good);
  // Changes the closing brace from 0x7d to 0x7c and leaves the 64 signature bytes alone, so the
  // text still decodes and fails only at verification.
  altered.back() ^= 0x01;
  auto short_message = keys.sign_bytes("");
  // An empty message signs to exactly 64 bytes; dropping one leaves a text that cannot hold a
  // signature.
  short_message.resize(63);

  // The JSON is 72 bytes, so 136 bytes are encoded; that is one more than a multiple of three, and
  // the text ends in two '=' to strip. Keep this in mind when editing the JSON: at 74 bytes there
  // would be 138 to encode, no padding, and this row would hold the untouched, valid text.
  std::string unpadded = signed_good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // A text whose last character carries bits beyond the data is not canonical.
  std::string noncanonical = to_base64({'a'});  // "YQ=="
  // 'Q' stands for 16 (010000) and 'R' for 17 (010001). Only the top two bits of this character
  // belong to the byte, so the changed low bit is one a strict decoder has to refuse.
  noncanonical[1] = 'R';                        // "YR==": same first byte, stray bits set

  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The rows follow the stages: decoding, verification, parsing. An empty text is valid base64 for
  // no bytes, so it gets as far as verification, while a signed empty message passes verification
  // and fails only as JSON.
  const std::vector<Case> cases = {
      {"not base64", "!!!!", "Failed to decode custom client config"},
      {"url-safe alphabet", "ab-_", "Failed to decode custom client config"},
      {"line break inside", signed_good.substr(0, 8) + "\n" + signed_good.substr(8),
       "Failed to decode custom client config"},
      {"missing padding", unpadded, "Failed to decode custom client config"},
      {"stray trailing bits", noncanonical, "Failed to decode custom client config"},
      {"signed with another key", other.sign(good), "Failed to dec custom client config"},
      {"altered after signing", to_base64(altered), "Failed to dec custom client config"},
      {"shorter than a signature", to_base64(short_message), "Failed to dec custom client config"},
      {"empty text", "", "Failed to dec custom client config"},
      {"json array", keys.sign(R"(["app-name","Acme"])"), "Failed to parse custom client config"},
      {"json string", keys.sign(R"("Acme")"), "Failed to parse custom client config"},
      {"two objects", keys.sign(R"({"app-name":"Acme"} {})"), "Failed to parse custom client config"},
      {"truncated object", keys.sign(R"({"app-name":"Acme")"), "Failed to parse custom client config"},
      {"not utf-8 inside", keys.sign("{\"app-name\":\"\xff\"}"), "Failed to parse custom client config"},
      {"empty message", keys.sign(""), "Failed to parse custom client config"},
  };

  // Taken once, before the first row, so a change made by any row also fails the comparison in the
  // rows after it.
  const State before = capture_state();
  for (const auto& c : cases) {
    apply_custom_client_config(c.text, key());
    EXPECT_EQ(errors(), Messages{c.message}) << c.name;
    EXPECT_EQ(capture_state(), before) << c.name;
  }
}

TEST_F(CustomClientConfigTest, VerificationKeyMustDecodeToThirtyTwoBytes) {
  // Well formed and properly signed, so any complaint below can be due only to the key passed with
  // it.
  const std::string text = keys.sign(R"({"app-name":"Acme"})");
  const State before = capture_state();
  // One byte too few and, below, one too many. The long key starts with the complete valid key, so
  // a check of just the first 32 bytes would let it through.
  std::vector<unsigned char> short_key(keys.public_key.begin(), keys.public_key.end() - 1);
  std::vector<unsigned char> long_key = keys.public_key;
  long_key.push_back(0);

  for (const std::string& bad_key :
       {std::string("not a key"), to_base64(short_key), to_base64(long_key), std::string()}) {
    apply_custom_client_config(text, bad_key);
    EXPECT_EQ(errors(), Messages{"Failed to parse public key of custom client"}) << bad_key;
  }
  EXPECT_EQ(capture_state(), before);
}

TEST_F(CustomClientConfigTest, BuildKeyIsWellFormedAndRejectsOtherSigners) {
  // The built-in key decodes; a file signed by anybody else fails verification, not key parsing.
  apply_custom_client_config(keys.sign(R"({"app-name":"Acme"})"));
  EXPECT_EQ(errors(), Messages{"Failed to dec custom client config"});
  // 32 bytes encode to 44 characters: ten full groups for 30 bytes and one padded group for the
  // last two. Keys of 31 or 33 bytes also give 44, so it is the message checked above, not this
  // length, that shows the key was accepted.
  EXPECT_EQ(kvt_common::build_settings::custom_config_public_key().size(), 44u);
  EXPECT_EQ(cfg::app_name(), home.app());
}

// ---------------------------------------------------------------------------------------------
// Applying a valid configuration.

TEST_F(CustomClientConfigTest, AppNameReplacedOnlyByAString) {
  // A value of the wrong type is passed over without an error: the name stays and the rest of the
  // text still counts as valid.
  apply_signed(R"({"app-name":42})");
  EXPECT_EQ(cfg::app_name(), home.app());
  apply_signed(R"({"app-name":null})");
  EXPECT_EQ(cfg::app_name(), home.app());
  // Taken unchanged: no trimming.
  apply_signed(R"({"app-name":" Acme "})");
  EXPECT_EQ(cfg::app_name(), " Acme ");
  // The log has not been drained since SetUp, so this covers all three calls.
  EXPECT_TRUE(errors().empty());
  // The named keys are consumed, whatever their value.
  EXPECT_FALSE(cfg::fixed_settings().contains("app-name"));
}

TEST_F(CustomClientConfigTest, RepeatedKeyKeepsLastValue) {
  // Repeats both a key with a meaning of its own and an ordinary one, because the two end up in
  // different places.
  apply_signed(R"({"app-name":"First","app-name":"Second","k":"1","k":"2"})");
  EXPECT_EQ(cfg::app_name(), "Second");
  EXPECT_EQ(cfg::fixed_settings().get("k"), "2");
}

TEST_F(CustomClientConfigTest, TopLevelStringsGoToFixedSettings) {
  // The number, the boolean and the empty object are dropped. The two settings keys hold a string
  // and an array instead of an object, so they yield no settings, and the string one is not stored
  // as a fixed setting either.
  apply_signed(R"({"password":"secret","custom-x":"y","number":5,"flag":true,"obj":{},
                   "default-settings":"ignored","override-settings":[1,2]})");
  EXPECT_EQ(cfg::fixed_settings().snapshot(), (Values{{"password", "secret"}, {"custom-x", "y"}}));
  for (auto* map : {&cfg::default_settings(), &cfg::override_settings(), &cfg::builtin_settings(),
                    &cfg::default_display_settings(), &cfg::default_local_settings()})
    EXPECT_TRUE(map->snapshot().empty());
}

TEST_F(CustomClientConfigTest, ListedKeysLandInTheirOwnMapOnly) {
  // Each given in its dash form, which is how the lookup finds it.
  struct Case {
    const char* written;
    // The spelling in the key list, under which the value must be stored. It can differ from the
    // written one: "view-only" ends up as "view_only".
    const char* listed;
    // Accessor functions, so that a row can name its map for either side. The builtin rows give
    // the same function twice, since those settings have one map for both sides.
    cfg::SettingsMap& (*default_map)();
    cfg::SettingsMap& (*override_map)();
  };
  const std::vector<Case> cases = {
      {"view-only", "view_only", cfg::default_display_settings, cfg::override_display_settings},
      {"zoom-cursor", "zoom-cursor", cfg::default_display_settings, cfg::override_display_settings},
      {"use-all-my-displays-for-the-remote-session", "use_all_my_displays_for_the_remote_session",
       cfg::default_display_settings, cfg::override_display_settings},
      {"hideAbTagsPanel", "hideAbTagsPanel", cfg::default_local_settings,
       cfg::override_local_settings},
      {"enable-udp-punch", "enable-udp-punch", cfg::default_local_settings,
       cfg::override_local_settings},
      {"custom-rendezvous-server", "custom-rendezvous-server", cfg::default_settings,
       cfg::override_settings},
      {"enable-trusted-devices", "enable-trusted-devices", cfg::default_settings,
       cfg::override_settings},
      {"allow-hostname-as-id", "allow-hostname-as-id", cfg::builtin_settings, cfg::builtin_settings},
      {"hide-powered-by-me", "hide-powered-by-me", cfg::builtin_settings, cfg::builtin_settings},
  };
  // The maps only grow within a process, so each row writes a value of its own and is checked
  // against a snapshot taken just before it.
  int row = 0;
  // Nine rows on each side give v0 to v8 for the defaults and v9 to v17 for the overrides.
  // "allow-hostname-as-id" is written to the builtin map as v7 and again as v16; with equal values
  // the second write would not count as a change.
  for (bool override_side : {false, true}) {
    for (const auto& c : cases) {
      const std::string value = fmt::format("v{}", row++);
      const State before = capture_state();
      // Doubled braces come out as single ones; the first row gives
      // {"default-settings":{"view-only":"v0"}}.
      apply_signed(fmt::format(R"({{"{}":{{"{}":"{}"}}}})",
                               override_side ? "override-settings" : "default-settings", c.written,
                               value));
      const State after = capture_state();
      cfg::SettingsMap& target = override_side ? c.override_map() : c.default_map();
      EXPECT_EQ(target.get(c.listed), value) << c.written;
      // Exactly one map gained or changed exactly that one entry.
      size_t changed = 0;
      for (const auto& [name, values] : after.maps) {
        const Values& old = before.maps.at(name);
        if (values == old) continue;
        ++changed;
        // Built from the old entries, so a second spelling stored beside the listed one fails the
        // comparison, and so does a lost entry.
        Values expected = old;
        expected.insert_or_assign(c.listed, value);
        EXPECT_EQ(values, expected) << c.written << " in " << name;
      }
      EXPECT_EQ(changed, 1u) << c.written;
    }
  }
}

TEST_F(CustomClientConfigTest, UnlistedKeyGoesToAllFourMapsOfTheSideInBothForms) {
  // No list holds the underscore form of "zoom-cursor".
  apply_signed(R"({"override-settings":{"zoom_cursor":"1","brand-new_key":"x"}})");
  // Only the all-underscore and all-dash spellings are stored. "brand-new_key" mixes the two, so
  // the form written in the file appears in no map.
  const Values expected = {{"zoom_cursor", "1"}, {"zoom-cursor", "1"},
                           {"brand_new_key", "x"}, {"brand-new-key", "x"}};
  EXPECT_EQ(cfg::override_display_settings().snapshot(), expected);
  EXPECT_EQ(cfg::override_local_settings().snapshot(), expected);
  EXPECT_EQ(cfg::override_settings().snapshot(), expected);
  EXPECT_EQ(cfg::builtin_settings().snapshot(), expected);
  EXPECT_TRUE(cfg::default_display_settings().snapshot().empty());
  EXPECT_TRUE(cfg::default_settings().snapshot().empty());
}

TEST_F(CustomClientConfigTest, EntriesAreVisitedInByteOrderOfTheirKeys) {
  // "view-only" sorts before "view_only" whatever the order in the file, so the underscore
  // spelling is applied last and wins in the display map.
  struct Case {
    const char* json;
    const char* last;
  };
  // The second row runs on the maps the first one filled, hence the new values C and D: a leftover
  // B cannot pass for a result.
  for (const Case& c : {Case{R"({"default-settings":{"view_only":"B","view-only":"A"}})", "B"},
                        Case{R"({"default-settings":{"view-only":"C","view_only":"D"}})", "D"}}) {
    apply_signed(c.json);
    // In the first row "view-only" is found in the display list and sets "view_only" to A. Then
    // "view_only" itself, which the lookup does not find, goes to every map of the side in both
    // spellings and turns both entries here into B.
    EXPECT_EQ(cfg::default_display_settings().snapshot(),
              (Values{{"view_only", c.last}, {"view-only", c.last}}))
        << c.json;
    // The general map is reached only by the unlisted spelling, so it never held the other value.
    EXPECT_EQ(cfg::default_settings().get("view_only"), c.last);
  }
}

TEST_F(CustomClientConfigTest, OverrideSideIsAppliedSecondForBuiltinSettings) {
  // The override object stands first in the text, so its value wins only if the order of the sides
  // is fixed and does not follow the file. The builtin map shows this because both sides write to
  // it.
  apply_signed(R"({"override-settings":{"hide-tray":"override"},
                   "default-settings":{"hide-tray":"default"}})");
  EXPECT_EQ(cfg::builtin_settings().get("hide-tray"), "override");
}

TEST_F(CustomClientConfigTest, OnlyStringSettingValuesCount) {
  // One value of each type that is not a string. "whitelist" sorts after all the "enable-" keys
  // and is visited last, so it would be missing if a bad value ended the loop.
  apply_signed(R"({"default-settings":{"enable-keyboard":false,"enable-audio":1,
                   "enable-camera":null,"enable-tunnel":["Y"],"enable-abr":{"a":"b"},
                   "whitelist":"10.0.0.1"}})");
  EXPECT_EQ(cfg::default_settings().snapshot(), (Values{{"whitelist", "10.0.0.1"}}));
}

TEST_F(CustomClientConfigTest, EmptyOrNonObjectSettingsChangeNothing) {
  const State before = capture_state();
  apply_signed(R"({"default-settings":{},"override-settings":"x"})");
  EXPECT_EQ(capture_state(), before);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CustomClientConfigTest, KeyListsHaveDistinctDashForms) {
  std::set<std::string> dash_forms;
  size_t total = 0;
  for (auto list : {libtovarind::common::display_setting_keys(),
                    libtovarind::common::local_setting_keys(),
                    libtovarind::common::general_setting_keys(),
                    libtovarind::common::builtin_setting_keys()}) {
    for (std::string_view k : list) {
      ++total;
      // The lookup goes by dash form, so two listed keys sharing one, in the same list or in
      // different lists, could not be told apart. The set would then be smaller than the total.
      dash_forms.insert(libtovarind::common::dash_form(k));
    }
  }
  // Adding or removing a listed key means changing its list's count here and the total: 27 + 32 +
  // 40 + 23 = 122.
  EXPECT_EQ(libtovarind::common::display_setting_keys().size(), 27u);
  EXPECT_EQ(libtovarind::common::local_setting_keys().size(), 32u);
  EXPECT_EQ(libtovarind::common::general_setting_keys().size(), 40u);
  EXPECT_EQ(libtovarind::common::builtin_setting_keys().size(), 23u);
  EXPECT_EQ(total, 122u);
  EXPECT_EQ(dash_forms.size(), total);
}

// ---------------------------------------------------------------------------------------------
// Finding and reading the file.

class CustomClientConfigFileTest : public CustomClientConfigTest {
 protected:
  // A bundle-like layout: <root>/MacOS/service and <root>/Resources/custom.txt.
  std::string root() const { return home.path() + "/Bundle"; }
  std::string exe() const { return root() + "/MacOS/service"; }
  std::string file() const { return root() + "/Resources/custom.txt"; }
  void load() { load_custom_client_config_for(exe(), key()); }
  void SetUp() override {
    // googletest calls only the most derived SetUp, so the base one, which initialises sodium and
    // drains the log, has to be called explicitly.
    CustomClientConfigTest::SetUp();
    kvt_test::write_file(exe(), "");
  }
};

TEST_F(CustomClientConfigFileTest, AbsentUnusableOrUnknownLocationIsSilent) {
  const State before = capture_state();
  load();  // no file
  std::filesystem::create_directories(file());  // a directory of that name
  load();
  // No path at all, an empty one, the root and a bare name: none of them names a file two
  // directory levels deep, as the bundle layout needs.
  load_custom_client_config_for(std::nullopt, key());
  load_custom_client_config_for("", key());
  load_custom_client_config_for("/", key());
  load_custom_client_config_for("service", key());
  // Covers all six attempts above, since nothing drained the log between them.
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(capture_state(), before);
}

TEST_F(CustomClientConfigFileTest, ValidFileSurroundedByWhiteSpaceIsApplied) {
  // ASCII blank lines and spaces, and Unicode spaces (U+00A0, U+3000) at the ends.
  kvt_test::write_file(file(), "\n\n  \xC2\xA0" + keys.sign(R"({"app-name":"Acme"})") +
                                   " \r\n\xE3\x80\x80\n");
  // The decoder refuses white space, as the line break row of the rejection test shows, so this
  // succeeds only if the text is trimmed at both ends before decoding.
  load();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(cfg::app_name(), "Acme");
}

TEST_F(CustomClientConfigFileTest, SymbolicLinkToTheFileIsFollowed) {
  const std::string target = home.path() + "/elsewhere.txt";
  kvt_test::write_file(target, keys.sign(R"({"app-name":"Linked"})"));
  // create_symlink does not make missing directories, and SetUp has created only the executable's
  // side of the bundle.
  std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
  std::filesystem::create_symlink(target, file());
  load();
  EXPECT_EQ(cfg::app_name(), "Linked");
}

TEST_F(CustomClientConfigFileTest, ContentThatIsNotUtf8FailsToRead) {
  const State before = capture_state();
  // The byte 0xff cannot occur in UTF-8. The message expected is the one for reading, not
  // decoding, so the encoding has to be checked before the base64 is looked at.
  kvt_test::write_file(file(), keys.sign(R"({"app-name":"Acme"})") + "\xff");
  load();
  EXPECT_EQ(errors(), Messages{"Failed to read custom client config"});
  EXPECT_EQ(capture_state(), before);
}

TEST_F(CustomClientConfigFileTest, InnerWhiteSpaceIsNotTrimmed) {
  const std::string text = keys.sign(R"({"app-name":"Acme"})");
  // The space falls between two groups of four characters, where a lenient decoder could skip it
  // without losing its place.
  kvt_test::write_file(file(), text.substr(0, 4) + " " + text.substr(4));
  load();
  EXPECT_EQ(errors(), Messages{"Failed to decode custom client config"});
  EXPECT_EQ(cfg::app_name(), home.app());
}

}  // namespace
