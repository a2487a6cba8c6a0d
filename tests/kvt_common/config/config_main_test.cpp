#include <gtest/gtest.h>
#include <sodium.h>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "kvt_common/platform/machine_uuid.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace cfg = kvt_common::config;
namespace ps = kvt_common::password_security;
namespace pf = kvt_common::platform;
using config_test::config_target;
using config_test::file_of;
using config_test::inode_of;
using kvt_test::capture_logs;

namespace {

// Builds a value that has the form of an encrypted field, `00` followed by base64, but is sealed
// with a key of its own, so decrypting it here fails authentication.
std::string sealed_elsewhere(std::string_view plain) {
  // `sodium_init` returns 1 when the library is already initialised, so anything from 0 up is
  // success.
  EXPECT_GE(sodium_init(), 0);
  unsigned char key[crypto_secretbox_KEYBYTES] = {'O', 't', 'h', 'e', 'r'};
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  // A secretbox is longer than its text by the authentication tag.
  std::vector<unsigned char> box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key);
  std::string b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  // `sodium_base64_ENCODED_LEN` counts the terminating NUL, which must not end up inside the TOML
  // string.
  b64.pop_back();
  return "00" + b64;
}

std::string main_file() { return kvt_test::read_file(file_of("")); }

}  // namespace

// The machine's interfaces as each case gives them; the machine's own again after.
class ConfigMainTest : public ::testing::Test {
 protected:
  // One interface with the hardware address 00:1c:e0:00:01:02, whose id is 258.
  void use_known_interface() {
    addresses_.replace(kvt_test::hardware_addresses(
        std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}}));
  }
  void use_no_interface() { addresses_.replace(kvt_test::hardware_addresses(std::nullopt)); }

 private:
  kvt_test::ScopedHardwareAddressSource addresses_{{}};
};

TEST_F(ConfigMainTest, FirstStartGeneratesAnIdAndStoresItEncrypted) {
  kvt_test::TempHome home;
  use_known_interface();
  EXPECT_EQ(cfg::get_id(), "258");
  std::string text = main_file();
  EXPECT_EQ(text.rfind("enc_id = \"" + ps::encrypt_or_original("258", 128) + "\"\n", 0), 0u) << text;
  EXPECT_EQ(text.find("\nid ="), std::string::npos) << text;
  EXPECT_EQ(config_test::mode_of(file_of("")), 0600u);
  EXPECT_EQ(cfg::load_config().id, "");
}

TEST_F(ConfigMainTest, PlainIdMovesIntoEncId) {
  kvt_test::TempHome home;
  use_no_interface();
  kvt_test::write_file(file_of(""), "id = \"123456789\"\n");
  EXPECT_EQ(cfg::get_id(), "123456789");
  std::string text = main_file();
  EXPECT_NE(text.find("enc_id = \"" + ps::encrypt_or_original("123456789", 128) + "\""),
            std::string::npos);
  EXPECT_EQ(text.find("123456789"), std::string::npos) << text;
}

TEST_F(ConfigMainTest, EncIdFromAnotherMachineLeadsToANewId) {
  kvt_test::TempHome home;
  use_known_interface();
  std::string foreign = sealed_elsewhere("987654321");
  kvt_test::write_file(file_of(""), "id = \"555\"\nenc_id = \"" + foreign + "\"\n");
  cfg::Config c = cfg::config_snapshot();
  EXPECT_EQ(c.id, "258");
  EXPECT_EQ(c.enc_id, foreign);  // memory keeps what was loaded
  EXPECT_EQ(cfg::load_config().enc_id, ps::encrypt_or_original("258", 128));
}

TEST_F(ConfigMainTest, PlainPasswordIsRewrittenEncrypted) {
  kvt_test::TempHome home;
  std::string enc_id = ps::encrypt_or_original("42", 128);
  kvt_test::write_file(file_of(""),
                       "enc_id = \"" + enc_id + "\"\npassword = \"plain-secret\"\nsalt = \"abc\"\n");
  cfg::Config c = cfg::config_snapshot();
  EXPECT_EQ(c.id, "42");
  EXPECT_EQ(c.password, "plain-secret");
  EXPECT_EQ(c.salt, "abc");
  std::string text = main_file();
  EXPECT_EQ(text.find("plain-secret"), std::string::npos) << text;
  EXPECT_EQ(cfg::load_config().password, ps::encrypt_or_original("plain-secret", 128));
}

TEST_F(ConfigMainTest, EncryptedPasswordAndIdCauseNoWrite) {
  kvt_test::TempHome home;
  std::string text = "enc_id = \"" + ps::encrypt_or_original("42", 128) + "\"\npassword = \"" +
                     ps::encrypt_or_original("pw", 128) + "\"\n";
  kvt_test::write_file(file_of(""), text);
  EXPECT_EQ(cfg::config_snapshot().password, "pw");
  EXPECT_EQ(main_file(), text);
}

TEST_F(ConfigMainTest, LenientFields) {
  const std::pair<const char*, cfg::Config> cases[] = {
      {"key_pair = [[1, 2], [3]]\n", {.key_pair = {{1, 2}, {3}}}},
      {"key_pair = [[1, 256], [3]]\nsalt = \"s\"\n", {.salt = "s"}},
      {"key_pair = [[1, 2]]\n", {}},
      {"key_pair = [[1], [2], [3]]\n", {}},
      {"key_pair = [[-1], [2]]\n", {}},
      {"key_pair = \"x\"\nkey_confirmed = true\n", {.key_confirmed = true}},
      {"salt = 5\npassword = \"p\"\n", {.password = "p"}},
      {"key_confirmed = \"true\"\n", {}},
      {"[keys_confirmed]\na = true\nb = false\n", {.keys_confirmed = {{"a", true}, {"b", false}}}},
      {"enc_id = \"e\"\n[keys_confirmed]\na = true\nb = \"x\"\n", {.enc_id = "e"}},
      {"id = \"7\"\nunknown = 1\n", {.id = "7"}},
      // Repeats inside the confirmation map keep the later value; unknown keys may repeat.
      {"salt = \"s\"\nx = 1\nx = 2\n[keys_confirmed]\na = true\nb = true\na = false\n",
       {.salt = "s", .keys_confirmed = {{"a", false}, {"b", true}}}},
      {"key_pair = [[1, 2], [3]]\nkey_pair2 = 1\nkey_pair2 = 2\n", {.key_pair = {{1, 2}, {3}}}},
  };
  for (const auto& [text, expected] : cases) {
    kvt_test::TempHome home;
    kvt_test::write_file(file_of(""), text);
    EXPECT_EQ(cfg::load_config(), expected) << text;
  }
}

TEST_F(ConfigMainTest, RepeatedFieldOrTooDeepFileGivesTheDefaults) {
  std::string dotted = "a";
  for (int k = 0; k < 50000; ++k) dotted += ".a";
  const std::string cases[] = {"id = \"7\"\nsalt = \"a\"\nsalt = \"b\"\n",
                               "id = \"7\"\n" + dotted + " = 1\n"};
  for (const auto& text : cases) {
    kvt_test::TempHome home;
    kvt_test::write_file(file_of(""), text);
    EXPECT_EQ(cfg::load_config(), cfg::Config{}) << text.substr(0, 40);
  }
}

TEST_F(ConfigMainTest, StoredFormAndTomllib) {
  kvt_test::TempHome home;
  cfg::Config c;
  c.id = "42";
  c.salt = "salt'";
  c.key_pair = {{0, 255, 7}, {9}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"peer a", true}, {"b", false}};
  cfg::store_config(c);
  std::string enc_id = ps::encrypt_or_original("42", 128);
  EXPECT_EQ(main_file(), "enc_id = \"" + enc_id +
                             "\"\npassword = \"\"\nsalt = \"salt'\"\nkey_pair = [\n    [\n"
                             "        0,\n        255,\n        7,\n    ],\n    [\n        9,\n"
                             "    ],\n]\nkey_confirmed = true\n\n[keys_confirmed]\nb = false\n"
                             "\"peer a\" = true\n");
  EXPECT_EQ(config_test::tomllib_compare(
                file_of(""), R"({"enc_id":")" + enc_id +
                                 R"(","password":"","salt":"salt'","key_pair":[[0,255,7],[9]],)"
                                 R"("key_confirmed":true,"keys_confirmed":{"peer a":true,"b":false}})"),
            "same");
  cfg::Config back = c;
  back.id.clear();
  back.enc_id = enc_id;
  EXPECT_EQ(cfg::load_config(), back);
}

TEST_F(ConfigMainTest, ReplaceWritesOnlyWhenSomethingDiffers) {
  kvt_test::TempHome home;
  use_known_interface();
  cfg::Config c = cfg::config_snapshot();
  auto inode = inode_of(file_of(""));
  EXPECT_FALSE(cfg::replace_config(c));
  EXPECT_EQ(inode_of(file_of("")), inode);
  c.keys_confirmed["peer"] = true;
  EXPECT_TRUE(cfg::replace_config(c));
  EXPECT_NE(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::load_config().keys_confirmed, c.keys_confirmed);
  EXPECT_EQ(cfg::config_snapshot(), c);
}

TEST_F(ConfigMainTest, OverlongPasswordStaysInMemoryButIsWrittenEmpty) {
  kvt_test::TempHome home;
  use_known_interface();
  std::string long_password(129, 'x');
  cfg::set_permanent_password(long_password);
  EXPECT_EQ(cfg::get_permanent_password(), long_password);
  EXPECT_EQ(cfg::load_config().password, "");
}

TEST_F(ConfigMainTest, NoIdSourceLogsThreeTimesAndStoresNothing) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  use_no_interface();
  EXPECT_EQ(cfg::config_snapshot().id, "");
  std::vector<std::string> errors;
  for (const auto& l : logs.entries())
    if (l.level == kvt_common::log::Level::Error) errors.push_back(l.message);
  EXPECT_EQ(errors, std::vector<std::string>(3, "Failed to generate new id"));
  EXPECT_FALSE(config_test::exists(file_of("")));
  EXPECT_EQ(cfg::get_id(), "");
  EXPECT_FALSE(config_test::exists(file_of("")));

  // A source that appears later is used by the next `get_id`.
  use_known_interface();
  EXPECT_EQ(cfg::get_id(), "258");
  EXPECT_EQ(cfg::load_config().enc_id, ps::encrypt_or_original("258", 128));
}

TEST_F(ConfigMainTest, TraceFormLeavesOutPasswordAndKeyPair) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  cfg::Config c;
  c.id = "7";
  c.password = "do-not-log";
  c.salt = "s";
  c.key_pair = {{11, 22}, {33}};
  c.keys_confirmed = {{"x", true}};
  cfg::store_config(c);
  logs.clear();
  cfg::load_config();
  EXPECT_EQ(logs.messages_of(config_target), std::vector<std::string>{
                                 "Config { id: \"\", enc_id: \"" + ps::encrypt_or_original("7", 128) +
                                 "\", salt: \"s\", key_confirmed: false, keys_confirmed: {\"x\": true} }"});
}
