#include <gtest/gtest.h>

#include <set>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "support/seams.hpp"

namespace cfg = kvt_common::config;
namespace ps = kvt_common::password_security;
using config_test::file_of;
using config_test::inode_of;

namespace {

constexpr const char* fallback = "QRZ740582";

// A build whose fallback password is `fallback`, a known device id and one trusted device.
void set_up_device() {
  // Inserting again overwrites the entry; a test can call this helper and then put an empty
  // fallback over it.
  cfg::fixed_settings().insert("password", fallback);
  kvt_common::platform::set_hardware_address_source([] {
    return std::optional<std::vector<kvt_common::platform::HardwareAddress>>(
        {{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}});
  });
  // Without a device in the list, the later checks that a password change empties it would prove
  // nothing.
  cfg::set_trusted_devices({{{1, 2}, cfg::detail::now_ms(), "100", "laptop", "Linux"}});
}

}  // namespace

// The interfaces `set_up_device` gives are the machine's own again after each case.
class ConfigPasswordTest : public ::testing::Test {
 protected:
  kvt_test::ScopedHardwareAddressSource addresses_{{}};
};

TEST_F(ConfigPasswordTest, FallbackPasswordWhileNoneIsStored) {
  kvt_test::TempHome home;
  set_up_device();
  EXPECT_EQ(cfg::get_permanent_password(), fallback);
  cfg::set_permanent_password("mine");
  EXPECT_EQ(cfg::get_permanent_password(), "mine");
}

TEST_F(ConfigPasswordTest, BuildWithoutFallbackGivesTheEmptyText) {
  kvt_test::TempHome home;
  cfg::fixed_settings().insert("password", "");
  EXPECT_EQ(cfg::get_permanent_password(), "");
}

// Without a fallback the fixed entry is empty, and the empty text must still clear a stored
// password (and with it the trusted devices).
TEST_F(ConfigPasswordTest, EmptyTextClearsThePasswordInABuildWithoutFallback) {
  kvt_test::TempHome home;
  set_up_device();
  cfg::fixed_settings().insert("password", "");
  cfg::set_permanent_password("stored");
  cfg::set_trusted_devices({{{1, 2}, cfg::detail::now_ms(), "100", "laptop", "Linux"}});
  auto inode = inode_of(file_of(""));
  cfg::set_permanent_password("");
  EXPECT_NE(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::load_config().password, "");
  EXPECT_EQ(cfg::get_permanent_password(), "");
  EXPECT_TRUE(cfg::get_trusted_devices().empty());

  // Nothing stored and the empty text again: nothing to write.
  inode = inode_of(file_of(""));
  cfg::set_permanent_password("");
  EXPECT_EQ(inode_of(file_of("")), inode);
}

TEST_F(ConfigPasswordTest, SettingTheFallbackValueChangesNothing) {
  kvt_test::TempHome home;
  set_up_device();
  cfg::set_permanent_password("earlier");
  cfg::set_trusted_devices({{{1, 2}, cfg::detail::now_ms(), "100", "laptop", "Linux"}});
  auto inode = inode_of(file_of(""));
  cfg::set_permanent_password(fallback);
  EXPECT_EQ(cfg::get_permanent_password(), "earlier");
  EXPECT_EQ(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::get_trusted_devices().size(), 1u);
}

TEST_F(ConfigPasswordTest, ChangedPasswordClearsTheTrustedDevices) {
  kvt_test::TempHome home;
  set_up_device();
  cfg::set_permanent_password("first");
  EXPECT_TRUE(cfg::get_trusted_devices().empty());
  EXPECT_EQ(ps::decrypt_or_original(cfg::init_config2().trusted_devices).value, "[]");

  // The same value again: nothing written, the devices stay.
  cfg::set_trusted_devices({{{1, 2}, cfg::detail::now_ms(), "100", "laptop", "Linux"}});
  auto inode = inode_of(file_of(""));
  cfg::set_permanent_password("first");
  EXPECT_EQ(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::get_trusted_devices().size(), 1u);

  // The empty text clears the stored password; the fallback answers again.
  cfg::set_permanent_password("");
  EXPECT_NE(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::load_config().password, "");
  EXPECT_EQ(cfg::get_permanent_password(), fallback);
  EXPECT_TRUE(cfg::get_trusted_devices().empty());
}

TEST_F(ConfigPasswordTest, SaltIsCreatedOnceFromTheAlphabet) {
  kvt_test::TempHome home;
  set_up_device();
  std::string salt = cfg::get_salt();
  EXPECT_EQ(salt.size(), 6u);
  EXPECT_EQ(salt.find_first_not_of(cfg::password_alphabet), std::string::npos) << salt;
  EXPECT_EQ(cfg::get_salt(), salt);
  EXPECT_EQ(cfg::load_config().salt, salt);  // written unencrypted
  auto inode = inode_of(file_of(""));
  cfg::set_salt(salt);
  EXPECT_EQ(inode_of(file_of("")), inode);
  cfg::set_salt("other1");
  EXPECT_EQ(cfg::get_salt(), "other1");
}

TEST_F(ConfigPasswordTest, RandomStringsUseOnlyTheirAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i)
    for (char c : cfg::random_string(10, cfg::password_alphabet)) seen.insert(c);
  for (char excluded : {'0', '1', 'l', 'o'}) EXPECT_EQ(seen.count(excluded), 0u) << excluded;
  EXPECT_EQ(seen.size(), 32u);  // 2000 draws reach every character
}

TEST_F(ConfigPasswordTest, UnlockPinIsStoredEncrypted) {
  kvt_test::TempHome home;
  cfg::set_unlock_pin("8642");
  EXPECT_EQ(cfg::get_unlock_pin(), "8642");
  EXPECT_EQ(cfg::init_config2().unlock_pin, "8642");
  EXPECT_EQ(kvt_test::read_file(file_of("2")).find("8642"), std::string::npos);
  auto inode = inode_of(file_of("2"));
  cfg::set_unlock_pin("8642");
  EXPECT_EQ(inode_of(file_of("2")), inode);
}

TEST_F(ConfigPasswordTest, TemporaryPasswordLength) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"8", 8}, {"10", 10}, {"6", 6}, {"9", 6}, {"08", 6}, {"", 6}, {"10 ", 6},
  };
  for (auto [setting, length] : cases) {
    kvt_test::TempHome home;
    cfg::set_option("temporary-password-length", setting);
    EXPECT_EQ(cfg::generate_temporary_password().size(), length) << setting;
  }
}

TEST_F(ConfigPasswordTest, TemporaryPasswordAlphabet) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"Y", cfg::digit_alphabet}, {"y", cfg::password_alphabet}, {"yes", cfg::password_alphabet},
      {"", cfg::password_alphabet}};
  for (auto [setting, alphabet] : cases) {
    kvt_test::TempHome home;
    cfg::set_option("allow-numeric-one-time-password", setting);
    std::string all;
    for (int i = 0; i < 50; ++i) all += cfg::generate_temporary_password();
    EXPECT_EQ(all.find_first_not_of(alphabet), std::string::npos) << setting;
    bool has_letter = all.find_first_not_of(cfg::digit_alphabet) != std::string::npos;
    EXPECT_EQ(has_letter, alphabet != cfg::digit_alphabet) << setting;
  }
}

TEST_F(ConfigPasswordTest, TemporaryPasswordStaysUntilUpdated) {
  kvt_test::TempHome home;
  std::string first = cfg::temporary_password();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(cfg::temporary_password(), first);
  cfg::set_option("temporary-password-length", "10");
  cfg::update_temporary_password();
  EXPECT_EQ(cfg::temporary_password().size(), 10u);
  EXPECT_FALSE(config_test::exists(file_of("")));  // never written anywhere
}

TEST_F(ConfigPasswordTest, HideCmNeedsAllThreeSettings) {
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-temporary-password", "Y", false},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-permanent-password", "y", false},
      {"password", "use-permanent-password", "", false},
  };
  for (auto [approve, verification, hide, allowed] : cases) {
    kvt_test::TempHome home;
    cfg::set_options({{"approve-mode", approve},
                      {"verification-method", verification},
                      {"allow-hide-cm", hide}});
    EXPECT_EQ(cfg::hide_cm_allowed(), allowed) << approve << " " << verification << " " << hide;
  }
}
