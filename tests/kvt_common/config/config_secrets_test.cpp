// The plain values of secrets reach neither the files nor the log.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "kvt_common/platform/machine_uuid.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace cfg = kvt_common::config;
namespace ps = kvt_common::password_security;

namespace {

std::string all_files_under(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out += kvt_test::read_file(e.path().string()) + "\n";
  return out;
}

std::string all_log_text(const kvt_test::CapturingLogger& logs) {
  std::string out;
  for (const auto& l : logs.entries()) out += l.message + "\n";
  return out;
}

std::string hex(const cfg::Bytes& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string decimal_list(const cfg::Bytes& bytes, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? sep : "") + std::to_string(bytes[i]);
  return out;
}

}  // namespace

TEST(ConfigSecretsTest, PlainSecretsReachNeitherFilesNorLog) {
  kvt_test::TempHome home;
  auto& logs = kvt_test::capture_logs();
  cfg::set_permanent_password("Perm-Secret-7731");
  cfg::set_unlock_pin("Pin-Secret-4455");
  cfg::set_socks(cfg::Socks5Server{"socks5://127.0.0.1:1080", "proxyuser", "Proxy-Secret-9090"});
  cfg::set_trusted_devices(
      {{{7, 7, 7}, cfg::detail::now_ms(), "Trusted-Id-5150", "Trusted-Name-2001", "Linux"}});
  cfg::KeyPair pair = cfg::get_key_pair();
  // Reload everything from the files once, with the Trace form of the main record.
  cfg::load_config();
  cfg::init_config2();
  EXPECT_EQ(cfg::get_trusted_devices().size(), 1u);
  for (int i = 0; i < 500 && cfg::load_config().key_pair.first.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::string files = all_files_under(home.path());
  std::string log = all_log_text(logs);
  for (const char* secret : {"Perm-Secret-7731", "Pin-Secret-4455", "Proxy-Secret-9090",
                             "Trusted-Name-2001", "Trusted-Id-5150"}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  for (const std::string& form : {hex(pair.first), decimal_list(pair.first, ", "),
                                  decimal_list(pair.first, ","), hex(pair.second)})
    EXPECT_EQ(log.find(form), std::string::npos) << form;
  // The key pair keeps its file form (arrays of numbers), in a file only the user can read.
  EXPECT_EQ(cfg::load_config().key_pair, pair);
  EXPECT_EQ(config_test::mode_of(cfg::config_file_path("")), 0600u);
}

TEST(ConfigSecretsTest, MachineWithoutUuidUsesTheDevicePublicKey) {
  kvt_test::TempHome home;
  kvt_test::ScopedMachineUuidSource no_uuid([] { return std::optional<std::string>(); });
  std::string stored = ps::encrypt_or_original("secret", 128);
  cfg::Bytes pub = cfg::get_key_pair().second;
  // A new pair is stored by a thread of its own: let it finish in this test's home.
  for (int i = 0; i < 500 && cfg::load_config().key_pair.first.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pub.size(), 32u);

  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  std::vector<unsigned char> box(6 + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>("secret"), 6, nonce,
                        pub.data());
  std::string b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  EXPECT_EQ(stored, "00" + b64);
  EXPECT_EQ(ps::decrypt_or_original(stored), (ps::Decrypted{"secret", true, false}));
}

TEST(ConfigSecretsTest, MainRecordStoresWithoutUuidWhileItsLockIsHeld) {
  // The store encrypts under the record's write lock and then needs the key pair, whose
  // background store waits for that lock: this must neither deadlock nor lose the pair.
  kvt_test::TempHome home;
  kvt_test::ScopedMachineUuidSource no_uuid([] { return std::optional<std::string>(); });
  kvt_test::PinnedHardwareAddress address;
  cfg::set_permanent_password("pw-without-uuid");
  EXPECT_EQ(cfg::get_id(), kvt_test::PinnedHardwareAddress::id);
  cfg::KeyPair pair = cfg::get_key_pair();
  for (int i = 0; i < 500 && cfg::load_config().key_pair.first.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cfg::Config stored = cfg::load_config();
  EXPECT_EQ(stored.key_pair, pair);
  EXPECT_EQ(ps::decrypt_or_original(stored.password).value, "pw-without-uuid");
  EXPECT_EQ(ps::decrypt_or_original(stored.enc_id).value, "258");
}
