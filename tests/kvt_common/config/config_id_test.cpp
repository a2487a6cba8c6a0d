#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/platform/network_identity.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace cfg = kvt_common::config;
namespace pf = kvt_common::platform;
using config_test::config_target;
using config_test::file_of;
using config_test::inode_of;
using kvt_test::capture_logs;

namespace {

using Addresses = std::optional<std::vector<pf::HardwareAddress>>;

// The key pair reaches the file from a background thread; wait for it (bounded).
cfg::Config wait_for_stored_pair() {
  // At most 500 rounds of 10 ms, about five seconds of sleeping. `load_config` is used because it
  // reads the file and not the cached state.
  for (int i = 0; i < 500; ++i) {
    cfg::Config c = cfg::load_config();
    if (!c.key_pair.first.empty()) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the timeout the caller still gets a configuration, so its own comparison fails instead
  // of the test hanging.
  return cfg::load_config();
}

}  // namespace

// The machine's interfaces and host name as each case gives them; the machine's own again after.
class ConfigIdTest : public ::testing::Test {
 protected:
  void use_addresses(Addresses addresses) {
    addresses_.replace(kvt_test::hardware_addresses(std::move(addresses)));
  }
  void use_system_addresses() { addresses_.replace({}); }
  void use_host(kvt_common::Result<std::string> host) {
    host_.replace([host] { return host; });
  }

 private:
  kvt_test::ScopedHardwareAddressSource addresses_{{}};
  kvt_test::ScopedHostNameSource host_{{}};
};

TEST_F(ConfigIdTest, HardwareAddressForm) {
  const std::pair<Addresses, std::optional<std::string>> cases[] = {
      {std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}}, "258"},
      {std::vector<pf::HardwareAddress>{{0xaa, 0xbb, 0xe7, 0xff, 0xff, 0xff}}, "134217727"},
      {std::vector<pf::HardwareAddress>{{0xaa, 0xbb, 0xff, 0xff, 0xff, 0xff}}, "536870911"},
      {std::vector<pf::HardwareAddress>{{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}}, "0"},
      {std::vector<pf::HardwareAddress>{{0, 0, 0, 0, 0, 0}, {0x00, 0x1c, 0xe0, 0x00, 0x01, 0x03}},
       "259"},
      {std::vector<pf::HardwareAddress>{{0, 0, 0, 0, 0, 0}}, std::nullopt},
      {std::vector<pf::HardwareAddress>{}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [addresses, id] : cases) {
    use_addresses(addresses);
    EXPECT_EQ(cfg::mac_based_id(), id) << id.value_or("none");
  }
}

TEST_F(ConfigIdTest, ThisMachinesInterfacesGiveAnIdOrNone) {
  use_system_addresses();
  auto id = cfg::mac_based_id();
  if (id) {
    EXPECT_FALSE(id->empty());
    EXPECT_LE(std::stoull(*id), 536870911ull);
  }
}

TEST_F(ConfigIdTest, HostNameAsIdOnlyWhenTheBuiltInSettingIsExactlyY) {
  use_addresses(std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}});
  use_host(std::string("Office Mac"));
  EXPECT_EQ(cfg::generate_id(), "258");  // not set at all
  cfg::builtin_settings().insert("allow-hostname-as-id", "y");
  EXPECT_EQ(cfg::generate_id(), "258");
  cfg::builtin_settings().insert("allow-hostname-as-id", "Y");
  EXPECT_EQ(cfg::generate_id(), "Office-Mac");
  use_host(std::string(""));
  EXPECT_EQ(cfg::generate_id(), "");
}

TEST_F(ConfigIdTest, HostNameFailureFallsBackWithOneWarning) {
  auto& logs = capture_logs();
  cfg::builtin_settings().insert("allow-hostname-as-id", "Y");
  use_addresses(std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}});
  use_host(kvt_common::Error::invalid_data("Hostname not valid UTF-8"));
  EXPECT_EQ(cfg::generate_id(), "258");
  EXPECT_EQ(logs.messages_of(config_target), std::vector<std::string>{
                                 "Failed to get hostname, \"Hostname not valid UTF-8\", fallback "
                                 "to auto id"});
}

TEST_F(ConfigIdTest, SetIdWritesOnlyOnChange) {
  kvt_test::TempHome home;
  use_addresses(std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}});
  EXPECT_EQ(cfg::get_id(), "258");
  auto inode = inode_of(file_of(""));
  cfg::set_id("258");
  EXPECT_EQ(inode_of(file_of("")), inode);
  cfg::set_id("custom id");
  EXPECT_NE(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::get_id(), "custom id");
}

TEST_F(ConfigIdTest, KeyConfirmedFalseForgetsConfirmedKeys) {
  kvt_test::TempHome home;
  use_addresses(std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}});
  cfg::Config c = cfg::config_snapshot();
  c.key_confirmed = true;
  c.keys_confirmed = {{"a", true}};
  cfg::replace_config(c);
  EXPECT_TRUE(cfg::get_key_confirmed());

  auto inode = inode_of(file_of(""));
  cfg::set_key_confirmed(true);
  EXPECT_EQ(inode_of(file_of("")), inode);
  cfg::set_key_confirmed(false);
  EXPECT_NE(inode_of(file_of("")), inode);
  EXPECT_FALSE(cfg::get_key_confirmed());
  EXPECT_TRUE(cfg::load_config().keys_confirmed.empty());

  // Already false: `keys_confirmed` is left alone and nothing is written.
  c = cfg::config_snapshot();
  c.keys_confirmed = {{"b", true}};
  cfg::replace_config(c);
  inode = inode_of(file_of(""));
  cfg::set_key_confirmed(false);
  EXPECT_EQ(inode_of(file_of("")), inode);
  EXPECT_EQ(cfg::config_snapshot().keys_confirmed.size(), 1u);
}

TEST_F(ConfigIdTest, KeyPairIsGeneratedOnceAndStoredInTheBackground) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  auto pair = cfg::get_key_pair();
  EXPECT_EQ(pair.first.size(), 64u);
  EXPECT_EQ(pair.second.size(), 32u);
  // The secret key ends with the public key.
  EXPECT_TRUE(std::equal(pair.second.begin(), pair.second.end(), pair.first.begin() + 32));
  auto messages = logs.messages_of(config_target);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Generated new keypair for id: "), 1);

  cfg::Config stored = wait_for_stored_pair();
  EXPECT_EQ(stored.key_pair, pair);
  // Answered from the cache, whatever the file says now.
  std::filesystem::remove(file_of(""));
  EXPECT_EQ(cfg::get_key_pair(), pair);
}

// A test's home goes as soon as the test ends, while the pair it made may still be on its way to
// the file: that store ends in its own home, neither failing there nor landing in the home the
// process goes back to or in the next test's.
TEST_F(ConfigIdTest, KeyPairStoreEndsBeforeItsHomeIsRemoved) {
  auto& logs = capture_logs();
  std::vector<std::string> outside;  // where each round's file would be in the restored home
  for (int round = 0; round < 20; ++round) {
    {
      kvt_test::TempHome made;
      cfg::get_key_pair();  // and the home goes at once
    }
    outside.push_back(file_of(""));
    kvt_test::TempHome next;
    EXPECT_FALSE(std::filesystem::exists(file_of(""))) << "round " << round;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& path : outside) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }
  for (const auto& m : logs.messages_of(config_target))
    EXPECT_EQ(m.find("Failed to store"), std::string::npos) << m;
}

TEST_F(ConfigIdTest, StoredKeyPairIsUsedUnchanged) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  kvt_test::write_file(file_of(""), "key_pair = [[1, 2, 3], [4]]\n");
  auto inode = inode_of(file_of(""));
  EXPECT_EQ(cfg::get_key_pair(), (cfg::KeyPair{{1, 2, 3}, {4}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inode_of(file_of("")), inode);
  for (const auto& m : logs.messages_of(config_target))
    EXPECT_EQ(m.find("Generated new keypair"), std::string::npos);
}

TEST_F(ConfigIdTest, ConcurrentFirstCallersShareOnePair) {
  kvt_test::TempHome home;
  std::vector<cfg::KeyPair> pairs(8);
  std::vector<std::thread> threads;
  for (auto& p : pairs) threads.emplace_back([&p] { p = cfg::get_key_pair(); });
  for (auto& t : threads) t.join();
  for (const auto& p : pairs) EXPECT_EQ(p, pairs.front());
  EXPECT_EQ(wait_for_stored_pair().key_pair, pairs.front());
}
