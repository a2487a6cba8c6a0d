// The guards of the test seams put back what was there before them, also when guards nest.
#include "support/seams.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pf = kvt_common::platform;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Seconds east of UTC at a fixed instant, as the C library's local time sees the zone in force.
long utc_offset() {
  const std::time_t t = 1'700'000'000;
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace

TEST(SeamsTest, EnvironmentVariableComesBackAsItWas) {
  const char* name = "KVT_TEST_SEAMS_VARIABLE";
  struct Case {
    const char* name;
    std::optional<std::string> before, during;
  };
  const Case cases[] = {
      {"unset, then set", std::nullopt, "x"},
      {"set, then another value", "a", "b"},
      {"set, then removed", "a", std::nullopt},
      {"set to the empty text, then removed", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::ScopedEnv outer(name, c.before);
    {
      kvt_test::ScopedEnv inner(name, c.during);
      EXPECT_EQ(env(name), c.during);
      inner.set("changed within");
    }
    EXPECT_EQ(env(name), c.before);
  }
  EXPECT_EQ(env(name), std::nullopt);
}

TEST(SeamsTest, TimeZoneIsInForceAtOnceAndBackAfter) {
  kvt_test::ScopedTimeZone outer("ABC-2");
  EXPECT_EQ(utc_offset(), 2 * 3600);
  {
    kvt_test::ScopedTimeZone inner("XYZ+3:30");
    EXPECT_EQ(utc_offset(), -(3 * 3600 + 1800));
    inner.set("DEF-5");
    EXPECT_EQ(utc_offset(), 5 * 3600);
  }
  EXPECT_EQ(utc_offset(), 2 * 3600);
  EXPECT_EQ(env("TZ"), "ABC-2");
}

TEST(SeamsTest, SourceComesBackAsItWasAlsoAfterAReplacement) {
  const auto one = std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02}};
  const auto two = std::vector<pf::HardwareAddress>{{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x03}};
  kvt_test::ScopedHardwareAddressSource outer(kvt_test::hardware_addresses(one));
  {
    kvt_test::ScopedHardwareAddressSource inner(kvt_test::hardware_addresses(two));
    EXPECT_EQ(pf::hardware_addresses(), two);
    inner.replace(kvt_test::hardware_addresses(std::nullopt));
    EXPECT_EQ(pf::hardware_addresses(), std::nullopt);
  }
  EXPECT_EQ(pf::hardware_addresses(), one);
}
