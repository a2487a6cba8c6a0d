/*
 * Checks the encryption of stored secrets against values sealed here directly with libsodium, so a
 * change of the stored format fails even if encrypting and decrypting still agree with each other.
 * A stored value is "00" followed by the padded base64 of a secret box, whose key comes from the
 * machine UUID. The tests also fix the results for empty, overlong, already encrypted, damaged and
 * non-UTF-8 input.
 */
#include "kvt_common/config/password_security.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "config_test_util.hpp"
#include "kvt_common/platform/machine_uuid.hpp"
#include "support/capture_log.hpp"

namespace ps = kvt_common::password_security;

namespace {

std::string base64(const std::vector<unsigned char>& bin) {
  // The encoded length counts the terminating NUL, which `pop_back` removes again.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A stored value sealed independently of the code under test, with the given key material.
std::string sealed_with(std::string_view material, std::string_view plain) {
  // `sodium_init` returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  EXPECT_GE(sodium_init(), 0);
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  // Material longer than the key is cut off, and shorter material leaves the rest of the key at
  // zero.
  std::copy_n(material.begin(), std::min(material.size(), sizeof key), key);
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  // The box is the 16-byte tag followed by the ciphertext, which is as long as the plain text.
  std::vector<unsigned char> box(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key);
  return "00" + base64(box);
}

std::string this_machine() { return kvt_common::platform::machine_uuid().value_or(""); }

}  // namespace

TEST(PasswordSecurityTest, StoredValueIsTheSecretBoxUnderTheMachineUuid) {
  ASSERT_TRUE(kvt_common::platform::machine_uuid());
  EXPECT_EQ(ps::encrypt_or_original("hunter2", 128), sealed_with(this_machine(), "hunter2"));
  EXPECT_EQ(ps::decrypt_or_original(sealed_with(this_machine(), "hello")),
            (ps::Decrypted{"hello", true, false}));
  // One byte plus the 16-byte tag is 17 bytes, which makes 24 base64 characters; the prefix brings
  // it to 26.
  EXPECT_EQ(ps::encrypt_or_original("x", 128).size(), 26u);
  // Same text, same value: no per-value randomness.
  EXPECT_EQ(ps::encrypt_or_original("again", 128), ps::encrypt_or_original("again", 128));
}

TEST(PasswordSecurityTest, RoundTrip) {
  for (const std::string& plain :
       std::vector<std::string>{"a", "password with spaces", "ünïcödé ✓", std::string(128, 'z')}) {
    std::string stored = ps::encrypt_or_original(plain, 128);
    // Base64 turns each started group of three bytes into four characters. For 128 letters that is
    // 144 bytes, 48 groups and 194 characters with the prefix. `size()` counts bytes, so the
    // accented text fits the formula too.
    EXPECT_EQ(stored.size(), 2 + 4 * ((plain.size() + 16 + 2) / 3)) << plain;
    EXPECT_EQ(ps::decrypt_or_original(stored), (ps::Decrypted{plain, true, false})) << plain;
  }
}

TEST(PasswordSecurityTest, LimitCountsCharactersNotBytes) {
  EXPECT_EQ(ps::encrypt_or_original("", 0), "");
  EXPECT_EQ(ps::encrypt_or_original("", 128), "");
  // Text over the limit gives an empty result, not a shortened one.
  EXPECT_EQ(ps::encrypt_or_original(std::string(129, 'a'), 128), "");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "日";  // 300 bytes, 100 characters
  EXPECT_EQ(ps::decrypt_or_original(ps::encrypt_or_original(wide, 128)).value, wide);
  EXPECT_EQ(ps::encrypt_or_original(wide + "日", 100), "");
}

TEST(PasswordSecurityTest, AlreadyEncryptedValueIsLeftAloneAndLogged) {
  auto& logs = kvt_test::capture_logs();
  std::string stored = ps::encrypt_or_original("pin", 128);
  logs.clear();
  EXPECT_EQ(ps::encrypt_or_original(stored, 128), stored);
  EXPECT_EQ(logs.messages_of("kvt_common::password_security"),
            std::vector<std::string>{"Duplicate encryption!"});
}

TEST(PasswordSecurityTest, ValuesThatDoNotOpenPassThrough) {
  std::string good = ps::encrypt_or_original("secret", 128);
  std::string altered_tag = good;
  // The tag comes first in the box, so changing the first character after the prefix damages the
  // tag and leaves the ciphertext intact.
  altered_tag[2] = altered_tag[2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "00",
      "0",
      "plain password",
      "01" + good.substr(2),
      "00" + good.substr(2, good.size() - 3),  // padding cut off
      "00" + good.substr(2) + "=",
      "00not base64!",
      "00AAAA",  // decodes, but shorter than a tag
      altered_tag,
      sealed_with("ANOTHER-MACHINE-UUID-0000-00000000", "secret"),
  };
  // The value comes back unchanged, marked as not opened, with the last flag set. The empty string
  // below is the exception: it did not open either, but that flag stays false.
  for (const auto& value : cases)
    EXPECT_EQ(ps::decrypt_or_original(value), (ps::Decrypted{value, false, true})) << value;
  EXPECT_EQ(ps::decrypt_or_original(""), (ps::Decrypted{"", false, false}));
}

TEST(PasswordSecurityTest, OpenedBytesThatAreNotUtf8AreReplaced) {
  // Sealed by the helper so that the invalid bytes reach decryption as they are. 0xFF is never
  // valid in UTF-8, and 0xC3 needs a continuation byte but is followed by a space; each becomes
  // one U+FFFD and the space survives.
  std::string stored = sealed_with(this_machine(), std::string("ok \xFF\xC3 end"));
  EXPECT_EQ(ps::decrypt_or_original(stored).value, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(PasswordSecurityTest, SymmetricCrypt) {
  std::vector<std::uint8_t> plain = {1, 2, 3};
  auto sealed = ps::symmetric_crypt(plain, true);
  ASSERT_TRUE(sealed);
  // Three bytes plus the 16-byte tag.
  EXPECT_EQ(sealed->size(), 19u);
  EXPECT_EQ(ps::symmetric_crypt(*sealed, false).value(), plain);
  // One byte short of a tag, so there is nothing to open.
  EXPECT_FALSE(ps::symmetric_crypt(std::vector<std::uint8_t>(15, 0), false));
  EXPECT_EQ(ps::encrypt_to_base64({}), std::nullopt);
}
