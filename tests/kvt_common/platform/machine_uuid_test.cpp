#include "kvt_common/platform/machine_uuid.hpp"

#include <gtest/gtest.h>

#include "support/seams.hpp"

namespace pf = kvt_common::platform;

namespace {

// What `ioreg -rd1 -c IOPlatformExpertDevice` prints (abridged).
constexpr std::string_view ioreg_output = R"(+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000227, registered, matched, active, busy 0 (7 ms), retain 37>
    {
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
      "#address-cells" = <02000000>
      "IOPlatformSerialNumber" = "C02XK0ABCD12"
      "IOBusyInterest" = "IOCommand is not serializable"
      "target-type" = <"J314s">
      "IOPlatformUUID" = "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"
      "model" = <"MacBookPro18,3">
      "IOPlatformUUID-copy" = "not this one"
    }
)";

}  // namespace

TEST(MachineUuidTest, IoregOutput) {
  EXPECT_EQ(pf::parse_ioreg_platform_uuid(ioreg_output), "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // Spaces, quotes and line ends around the value are dropped. A matching line with no "=" has
  // nothing to cut, so the whole line comes back.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"\"IOPlatformSerialNumber\" = \"X\"\n", std::nullopt},
      {"  \"IOPlatformUUID\" = \"A-B\"  \r\n", "A-B"},
      {"\"IOPlatformUUID\" = \"has=sign\"\n", "sign"},  // the text after the last "="
      {"IOPlatformUUID", "IOPlatformUUID"},
  };
  for (const auto& [text, uuid] : cases) EXPECT_EQ(pf::parse_ioreg_platform_uuid(text), uuid) << text;
}

TEST(MachineUuidTest, MachineIdWrittenAsUuid) {
  // Exactly 32 hex digits are grouped 8-4-4-4-12 and put in upper case. The third case has 31
  // digits and the fourth ends in a letter that is not hex, so neither gives a UUID.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfdaz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, uuid] : cases) EXPECT_EQ(pf::machine_id_as_uuid(text), uuid) << text;
}

TEST(MachineUuidTest, KeptOnceFoundAndReplaceable) {
  auto first = pf::machine_uuid();
  ASSERT_TRUE(first);  // this machine has a machine id
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(pf::read_machine_uuid(), first);

  // A read that finds nothing is not kept: the next call reads again, and the first UUID found
  // is kept from then on.
  int calls = 0;
  kvt_test::ScopedMachineUuidSource source([&] {
    ++calls;
    if (calls < 3) return std::optional<std::string>();
    return std::optional<std::string>("U" + std::to_string(calls));
  });
  EXPECT_EQ(pf::machine_uuid(), std::nullopt);
  EXPECT_EQ(pf::machine_uuid(), std::nullopt);
  EXPECT_EQ(pf::machine_uuid(), "U3");
  EXPECT_EQ(pf::machine_uuid(), "U3");
  EXPECT_EQ(calls, 3);
  source.replace({});  // the empty source is this machine's own
  EXPECT_EQ(pf::machine_uuid(), first);
}
