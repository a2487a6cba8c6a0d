#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kvt_common/log/logging_detail.hpp"

namespace {

using kvt_common::log::Level;
using kvt_common::logging_detail::LevelSpec;

struct Probe {
  Level level;
  std::string target;
  bool written;
};

struct SpecCase {
  std::string text;
  bool valid;
  Level max = Level::Off;
  std::vector<Probe> probes = {};
};

const std::vector<SpecCase> spec_cases = {
    {"debug", true, Level::Debug,
     {{Level::Error, "kvt_common::config", true},
      {Level::Debug, "kvt_common::config", true},
      {Level::Trace, "kvt_common::config", false}}},
    {"warn,libtovarind::ipc=trace", true, Level::Trace,
     {{Level::Error, "kvt_common::config", true},
      {Level::Warn, "kvt_common::config", true},
      {Level::Info, "kvt_common::config", false},
      {Level::Trace, "libtovarind::ipc", true},
      {Level::Trace, "libtovarind::ipc::server", true},
      // A plain text prefix, not a path component.
      {Level::Trace, "libtovarind::ipcx", true},
      {Level::Trace, "libtovarind::ip", false},
      {Level::Info, "libtovarind", false}}},
    {"TRACE", true, Level::Trace, {{Level::Trace, "x", true}}},
    {"Trace", true, Level::Trace, {{Level::Trace, "x", true}}},
    {"wArN", true, Level::Warn, {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
    // A lone word that is no level is a module at trace; nothing else gets through.
    {"verbose", true, Level::Trace,
     {{Level::Error, "kvt_common::config", false},
      {Level::Trace, "verbose", true},
      {Level::Trace, "verbose::x", true}}},
    {"kvt_common::config=info", true, Level::Info,
     {{Level::Info, "kvt_common::config", true},
      {Level::Debug, "kvt_common::config", false},
      {Level::Error, "tovarind", false}}},
    {"off", true, Level::Off, {{Level::Error, "x", false}}},
    {"info,kvt_common=off", true, Level::Info,
     {{Level::Error, "kvt_common::config", false}, {Level::Info, "keymote", true}}},
    // The longest matching module decides, whatever the order given.
    {"kvt_common=error,kvt_common::config=trace", true, Level::Trace,
     {{Level::Trace, "kvt_common::config", true}, {Level::Warn, "kvt_common::net", false}}},
    {"kvt_common::config=trace,kvt_common=error", true, Level::Trace,
     {{Level::Trace, "kvt_common::config", true}, {Level::Warn, "kvt_common::net", false}}},
    // Of two entries for the same module (or two defaults) the later one counts.
    {"info,debug", true, Level::Debug, {{Level::Debug, "x", true}}},
    {"a=error,a=info", true, Level::Info, {{Level::Info, "a", true}}},
    // Empty level after "=": trace; whitespace around the level and the entries is ignored.
    {"a=", true, Level::Trace, {{Level::Trace, "a", true}, {Level::Error, "b", false}}},
    {"  info ,  a=  warn  ,,", true, Level::Info,
     {{Level::Warn, "a", true}, {Level::Info, "a", false}, {Level::Info, "b", true}}},
    {"a=\tDEBUG", true, Level::Debug, {{Level::Debug, "a", true}}},
    // Nothing named: nothing is written.
    {"", true, Level::Off, {{Level::Error, "x", false}}},
    {" , ", true, Level::Off, {{Level::Error, "x", false}}},
    {"/abc", true, Level::Off, {{Level::Error, "x", false}}},
    {"info/peer [0-9]+", true, Level::Info, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
    {"debug/", true, Level::Debug, {}},
    // Rejected as a whole.
    {"info debug", false},
    {"a b=info", false},
    {"a =info", false},
    {"a=b=c", false},
    {"a=verbose", false},
    {"a=info debug", false},
    {"=info", false},
    {"x/y/z", false},
    {"debug/[", false},
    {"debug/(", false},
    {"info,a=b=c,debug", false},
};

TEST(LevelSpecTest, GrammarAndFiltering) {
  for (const auto& c : spec_cases) {
    SCOPED_TRACE("spec \"" + c.text + "\"");
    const auto spec = LevelSpec::parse(c.text);
    ASSERT_EQ(spec.has_value(), c.valid);
    if (!spec) continue;
    EXPECT_EQ(spec->max_level(), c.max);
    for (const auto& p : c.probes) {
      EXPECT_EQ(spec->enabled(p.level, p.target), p.written)
          << kvt_common::log::level_name(p.level) << " from " << p.target;
    }
  }
}

TEST(LevelSpecTest, RegexFiltersTheMessageAnywhere) {
  const auto spec = LevelSpec::parse("info/peer [0-9]+");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->has_regex());
  EXPECT_TRUE(spec->message_passes("peer 12 left"));
  EXPECT_TRUE(spec->message_passes("lost peer 7"));
  EXPECT_FALSE(spec->message_passes("peer x left"));
  EXPECT_FALSE(spec->message_passes(""));

  const auto none = LevelSpec::parse("info");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_regex());
  EXPECT_TRUE(none->message_passes("anything"));
}

// Messages quote outside text (server lists, proxy replies) of any length; the filter decides on
// them without running out of stack. A match the engine gives up on is not written.
TEST(LevelSpecTest, RegexDecidesOnMessagesOfAnyLength) {
  std::string servers;
  for (int i = 0; i < 500'000; ++i) servers += "a:";
  servers += "a.b:21116";
  const struct {
    const char* spec;
    std::string message;
    bool passes;
  } cases[] = {
      {"debug/latency of [a-z:.]+:21116", "latency of " + servers + " is 12 ms", true},
      {"debug/latency of [a-z:.]+:21117", "latency of " + servers + " is 12 ms", false},
      {"debug/21116 is", "latency of " + servers + " is 12 ms", true},
      {"debug/^latency.*ms$", "latency of " + servers + " is 12 ms", true},
      // Too complex to decide on a megabyte: a repeated group that can end anywhere.
      {"debug/(a|:)*c", servers, false},
  };
  for (const auto& c : cases) {
    const auto spec = LevelSpec::parse(c.spec);
    ASSERT_TRUE(spec) << c.spec;
    EXPECT_EQ(spec->message_passes(c.message), c.passes) << c.spec;
  }
}

TEST(LevelSpecTest, EntriesOrderedLongestModuleFirstDefaultLast) {
  const auto spec = LevelSpec::parse("info,a=warn,abc::d=trace,ab=error");
  ASSERT_TRUE(spec);
  const std::vector<LevelSpec::Entry> expected = {
      {"abc::d", Level::Trace}, {"ab", Level::Error}, {"a", Level::Warn}, {std::nullopt, Level::Info}};
  EXPECT_EQ(spec->entries(), expected);
}

TEST(LevelSpecTest, EnvironmentValueFallsBackToDebug) {
  const std::vector<std::tuple<const char*, Level, bool>> cases = {
      // value, max level, whether Trace from "été::x" gets through
      {nullptr, Level::Debug, false},
      {"", Level::Debug, false},
      {"   ", Level::Debug, false},
      {"a=b=c", Level::Debug, false},
      {"debug/[", Level::Debug, false},
      {"\xff" "debug", Level::Debug, false},        // not UTF-8
      {"\xc3\xa9t\xc3\xa9", Level::Trace, true},     // "été", a module
      {"warn", Level::Warn, false},
  };
  for (const auto& [value, max, trace_passes] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    const auto spec = LevelSpec::from_env_value(value);
    EXPECT_EQ(spec.max_level(), max);
    EXPECT_EQ(spec.enabled(Level::Trace, "\xc3\xa9t\xc3\xa9::x"), trace_passes);
  }
  const auto fallback = LevelSpec::from_env_value("x/y/z");
  EXPECT_TRUE(fallback.enabled(Level::Debug, "anything"));
  EXPECT_FALSE(fallback.enabled(Level::Trace, "anything"));
}

}  // namespace
