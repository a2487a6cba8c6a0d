#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keymote/macos/macos_impl.hpp"
#include "keymote/recording_platform.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace {

using keymote::Key;
using keymote::KeyboardKey;
using namespace keymote::macos::macos_impl;
namespace kp = keymote::platform;
using kvt_test::RecordingEventSystem;
using kvt_test::SwitchableLayouts;
using kvt_test::TableLayout;

// Stands for a key or character without a code. Zero cannot serve, because 0x00 is a real code,
// that of `a` in the US positions.
constexpr std::uint16_t NONE = 0xFFFF;

struct Fixture {
  std::shared_ptr<RecordingEventSystem> events = std::make_shared<RecordingEventSystem>();
  std::shared_ptr<SwitchableLayouts> layouts = std::make_shared<SwitchableLayouts>();
  std::optional<double> interval;

  InputInjector make() {
    // The lambda captures a copy, so it stays valid after the Fixture is gone, and later changes
    // of `interval` do not reach the injector.
    auto seconds = interval;
    return InputInjector({events, layouts, [seconds] { return seconds; }});
  }
};

TEST(InjectorKeyCodeTest, EveryPlainKeyHasItsTableCode) {
  const std::vector<std::pair<Key, std::uint16_t>> table = {
      {Key::Alt, 0x3A}, {Key::Backspace, 0x33}, {Key::CapsLock, 0x39}, {Key::Command, 0x37},
      {Key::Control, 0x3B}, {Key::Delete, 0x75}, {Key::DownArrow, 0x7D}, {Key::End, 0x77},
      {Key::Escape, 0x35}, {Key::F1, 0x7A}, {Key::F10, 0x6D}, {Key::F11, 0x67},
      {Key::F12, 0x6F}, {Key::F2, 0x78}, {Key::F3, 0x63}, {Key::F4, 0x76}, {Key::F5, 0x60},
      {Key::F6, 0x61}, {Key::F7, 0x62}, {Key::F8, 0x64}, {Key::F9, 0x65}, {Key::Home, 0x73},
      {Key::LeftArrow, 0x7B}, {Key::Meta, 0x37}, {Key::Option, 0x3A}, {Key::PageDown, 0x79},
      {Key::PageUp, 0x74}, {Key::Return, 0x24}, {Key::RightArrow, 0x7C}, {Key::Shift, 0x38},
      {Key::Space, 0x31}, {Key::Super, 0x37}, {Key::Tab, 0x30}, {Key::UpArrow, 0x7E},
      {Key::Windows, 0x37}, {Key::Numpad0, 0x52}, {Key::Numpad1, 0x53}, {Key::Numpad2, 0x54},
      {Key::Numpad3, 0x55}, {Key::Numpad4, 0x56}, {Key::Numpad5, 0x57}, {Key::Numpad6, 0x58},
      {Key::Numpad7, 0x59}, {Key::Numpad8, 0x5B}, {Key::Numpad9, 0x5C}, {Key::Cancel, NONE},
      {Key::Clear, 0x47}, {Key::Pause, NONE}, {Key::Kana, NONE}, {Key::Hangul, NONE},
      {Key::Junja, NONE}, {Key::Final, NONE}, {Key::Hanja, NONE}, {Key::Kanji, NONE},
      {Key::Convert, NONE}, {Key::Select, NONE}, {Key::Print, NONE}, {Key::Execute, NONE},
      {Key::Snapshot, 0x69}, {Key::Insert, NONE}, {Key::Help, 0x72}, {Key::Sleep, NONE},
      {Key::Separator, NONE}, {Key::VolumeUp, 0x49}, {Key::VolumeDown, 0x48}, {Key::Mute, 0x4A},
      {Key::Scroll, NONE}, {Key::NumLock, 0x47}, {Key::RWin, 0x36}, {Key::Apps, NONE},
      {Key::Multiply, 0x43}, {Key::Add, 0x45}, {Key::Subtract, 0x4E}, {Key::Decimal, 0x41},
      {Key::Divide, 0x4B}, {Key::Equals, 0x51}, {Key::NumpadEnter, 0x4C},
      {Key::RightShift, 0x3C}, {Key::RightControl, 0x3E}, {Key::RightAlt, 0x3D},
  };
  // Guards against a row dropped from the table; the count of 17 below does the same for the rows
  // without a code.
  ASSERT_EQ(table.size(), 80u);
  Fixture f;
  InputInjector injector = f.make();
  int without_code = 0;
  for (const auto& [key, code] : table) {
    EXPECT_EQ(injector.key_code(KeyboardKey::plain(key)), code) << keymote::key_name(key);
    if (code == NONE) ++without_code;
  }
  EXPECT_EQ(without_code, 17);
  EXPECT_TRUE(injector.layout_char_maps.empty());
}

TEST(InjectorKeyCodeTest, RawIsItsOwnCodeAndLayoutGoesThroughTheCharacter) {
  Fixture f;
  InputInjector injector = f.make();
  EXPECT_EQ(injector.key_code(KeyboardKey::raw(0x35)), 0x35);
  // A raw code passes through unchanged, even the value that otherwise means no code.
  EXPECT_EQ(injector.key_code(KeyboardKey::raw(0xFFFF)), 0xFFFF);
  EXPECT_EQ(injector.key_code(KeyboardKey::raw(0)), 0);
  EXPECT_EQ(injector.key_code(KeyboardKey::layout(U'7')), 0x1A);
  EXPECT_EQ(injector.key_code(KeyboardKey::layout(U'q')), 0x0C);  // no layout: US position
}

TEST(InjectorCharTest, WithoutLayoutTheUsPositionsAnswerFromApostropheToZ) {
  // The range runs from 0x27 to 0x7A. `&` (0x26) and `{` (0x7B) lie just outside it, to catch a
  // bound that is off by one.
  const std::vector<std::pair<char32_t, std::uint16_t>> table = {
      {U'\'', 0x27}, {U',', 0x2B}, {U'-', 0x1B}, {U'.', 0x2F}, {U'/', 0x2C}, {U'0', 0x1D},
      {U'1', 0x12}, {U'2', 0x13}, {U'3', 0x14}, {U'4', 0x15}, {U'5', 0x17}, {U'6', 0x16},
      {U'7', 0x1A}, {U'8', 0x1C}, {U'9', 0x19}, {U';', 0x29}, {U'=', 0x18}, {U'[', 0x21},
      {U'\\', 0x2A}, {U']', 0x1E}, {U'`', 0x32}, {U'a', 0x00}, {U'b', 0x0B}, {U'c', 0x08},
      {U'd', 0x02}, {U'e', 0x0E}, {U'f', 0x03}, {U'g', 0x05}, {U'h', 0x04}, {U'i', 0x22},
      {U'j', 0x26}, {U'k', 0x28}, {U'l', 0x25}, {U'm', 0x2E}, {U'n', 0x2D}, {U'o', 0x1F},
      {U'p', 0x23}, {U'q', 0x0C}, {U'r', 0x0F}, {U's', 0x01}, {U't', 0x11}, {U'u', 0x20},
      {U'v', 0x09}, {U'w', 0x0D}, {U'x', 0x07}, {U'y', 0x10}, {U'z', 0x06},
      // Inside the range but not listed: upper-case letters and the rest.
      {U'A', NONE}, {U'Z', NONE}, {U'(', NONE}, {U':', NONE}, {U'<', NONE}, {U'@', NONE},
      {U'^', NONE}, {U'_', NONE},
      // Outside the range.
      {U'&', NONE}, {U' ', NONE}, {U'{', NONE}, {U'~', NONE}, {U'\0', NONE}, {U'é', NONE},
      {U'\U0001F600', NONE},
  };
  Fixture f;  // no layout can be read
  InputInjector injector = f.make();
  for (const auto& [c, code] : table) {
    EXPECT_EQ(injector.char_key_code(c), code) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(us_fallback_key_code(c), code) << static_cast<std::uint32_t>(c);
  }
  EXPECT_TRUE(injector.layout_char_maps.empty());
}

// Keys placed where a US keyboard has others, so that the answers show where they came from.
std::shared_ptr<TableLayout> swapped_layout(std::optional<std::string> id = "test.swapped") {
  // Every call makes a new layout with its own `translations` counter. Two keys give `a`, so the
  // answer 0x0D shows that a later code overwrites an earlier one, and 0x7F, the last of the 128
  // codes, shows that the scan reaches the end.
  return std::make_shared<TableLayout>(
      std::move(id), std::map<std::uint16_t, std::u16string>{
                         {0x00, u"q"},        // q where US has a
                         {0x0C, u"a"},        // a where US has q
                         {0x0D, u"a"},        // a again: the higher code wins
                         {0x1A, u"-"},        // fixed characters are never taken from a layout
                         {0x2C, u"7"},
                         {0x20, u"\u00e9x"},  // first character of a longer text
                         {0x21, u"\U0001F600"},
                         {0x22, std::u16string(1, char16_t(0xD800))},  // not UTF-16: skipped
                         {0x23, std::u16string(1, char16_t(0xDC00))},
                         {0x24, u"A"},
                         {0x7F, u"\u00df"},
                     });
}

TEST(InjectorCharTest, LayoutKeysWinAndTheFixedCharactersKeepTheirPositions) {
  Fixture f;
  f.layouts->set(swapped_layout());
  InputInjector injector = f.make();
  // `-` answers 0x1B although the layout has it on 0x1A, and `7` answers 0x1A although the layout
  // has it on 0x2C. `A` has a code here only because the layout produces it; `B` has none in
  // either place.
  const std::vector<std::pair<char32_t, std::uint16_t>> table = {
      {U'q', 0x00}, {U'a', 0x0D}, {U'-', 0x1B}, {U'7', 0x1A}, {U'/', 0x2C}, {U'.', 0x2F},
      {U'=', 0x18}, {U'0', 0x1D}, {U'\u00e9', 0x20}, {U'x', 0x07} /* not first: US */,
      {U'\U0001F600', 0x21}, {U'A', 0x24}, {U'\u00df', 0x7F},
      {U'b', 0x0B} /* absent from the layout: US position */,
      {U'B', NONE}, {U'\uFFFD', NONE},
  };
  for (const auto& [c, code] : table)
    EXPECT_EQ(injector.char_key_code(c), code) << static_cast<std::uint32_t>(c);
  ASSERT_EQ(injector.layout_char_maps.size(), 1u);
  const LayoutCharMap& map = injector.layout_char_maps.at("test.swapped");
  // Of the 11 layout keys, the two unpaired surrogates drop out and both `a` keys share an entry:
  // 11 - 2 - 1 = 8. `-` and `7` are stored too, so it is the lookup order that keeps the layout
  // from deciding them.
  EXPECT_EQ(map.size(), 8u);  // q a - 7 é 😀 A ß
  EXPECT_FALSE(map.count(0xD800));
}

TEST(InjectorCharTest, AMapIsBuiltOncePerIdAndLoggedOnlyThen) {
  auto& logs = kvt_test::capture_logs();
  Fixture f;
  auto first = swapped_layout("test.one");
  f.layouts->set(first);
  InputInjector injector = f.make();
  logs.clear();
  EXPECT_EQ(injector.char_key_code(U'a'), 0x0D);
  // One translation for each code from 0 to 127, all on the first lookup.
  EXPECT_EQ(first->translations, 128);
  EXPECT_EQ(logs.messages_of("keymote::macos::macos_impl"),
            std::vector<std::string>{"Create keyboard map for test.one"});
  logs.clear();
  EXPECT_EQ(injector.char_key_code(U'q'), 0x00);
  EXPECT_EQ(injector.char_key_code(U'z'), 0x06);  // not in the map: US
  EXPECT_EQ(first->translations, 128);
  EXPECT_TRUE(logs.entries().empty());

  // Another layout under the same id keeps the first map for good.
  auto same_id = std::make_shared<TableLayout>(
      "test.one", std::map<std::uint16_t, std::u16string>{{0x30, u"a"}});
  f.layouts->set(same_id);
  EXPECT_EQ(injector.char_key_code(U'a'), 0x0D);
  // The map is found by id before any key is translated, so the `a` on 0x30 is not seen. A layout
  // whose keys change must also change its id to be read again.
  EXPECT_EQ(same_id->translations, 0);

  // A new id builds a map of its own.
  auto other = std::make_shared<TableLayout>(
      "test.two", std::map<std::uint16_t, std::u16string>{{0x30, u"a"}});
  f.layouts->set(other);
  EXPECT_EQ(injector.char_key_code(U'a'), 0x30);
  EXPECT_EQ(logs.messages_of("keymote::macos::macos_impl"),
            std::vector<std::string>{"Create keyboard map for test.two"});
  EXPECT_EQ(injector.layout_char_maps.size(), 2u);
}

TEST(InjectorCharTest, AnIdThatCannotBeReadFallsBackWithoutBuilding) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> ids = {
      {"none", std::nullopt},
      {"not UTF-8", std::string("xkb.\xff")},
      {"too long for the buffer", std::string(255, 'x')},
  };
  for (const auto& [what, id] : ids) {
    Fixture f;
    auto layout = swapped_layout(id);
    f.layouts->set(layout);
    InputInjector injector = f.make();
    // Each of these ids must stop the lookup before the scan. `a` then gives the US 0x00, not the
    // layout's 0x0D, and `A`, which the layout has on 0x24, gives none.
    EXPECT_EQ(injector.char_key_code(U'a'), 0x00) << what;
    EXPECT_EQ(injector.char_key_code(U'A'), NONE) << what;
    EXPECT_EQ(layout->translations, 0) << what;
    EXPECT_TRUE(injector.layout_char_maps.empty()) << what;
  }
  // The longest id that fits, and one cut at its first zero byte.
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{
           {std::string(254, 'x'), std::string(254, 'x')},
           {std::string("abc\0def", 7), "abc"}}) {
    Fixture f;
    f.layouts->set(swapped_layout(id));
    InputInjector injector = f.make();
    EXPECT_EQ(injector.char_key_code(U'a'), 0x0D);
    // The map is stored under the shortened id, here `abc`. The explicit length 7 is needed, since
    // a std::string made from the literal alone would already stop at the zero byte.
    EXPECT_EQ(injector.layout_char_maps.count(key), 1u) << key.size();
  }
}

TEST(InjectorCharTest, TheDeadKeyStateIsCarriedAcrossCodes) {
  // A layout whose key 0x01 is a dead key that turns the next key's "e" into "é".
  class DeadKeyLayout : public kp::KeyboardLayout {
   public:
    std::optional<std::string> input_source_id() const override { return "test.dead"; }
    // `state` belongs to the caller and links one call to the next: key 0x01 sets it, and key 0x02
    // reads and clears it.
    std::optional<std::u16string> translate(std::uint16_t code,
                                            kp::DeadKeyState& state) const override {
      if (code == 0x01) {
        state = 1;
        // Empty text is a success that gives no character, unlike the nullopt of a failed
        // translation.
        return std::u16string();
      }
      if (code == 0x02) {
        const bool pending = state != 0;
        state = 0;
        return pending ? u"\u00e9" : u"e";
      }
      if (code == 0x03) return std::nullopt;  // a failed translation
      return std::u16string();
    }
  };
  Fixture f;
  f.layouts->set(std::make_shared<DeadKeyLayout>());
  InputInjector injector = f.make();
  // 0x02 is the answer only if the state set by 0x01 is kept and the codes are visited in
  // ascending order. A state reset for each key would give a plain `e` on 0x02 instead.
  EXPECT_EQ(injector.char_key_code(U'\u00e9'), 0x02);
  EXPECT_EQ(injector.char_key_code(U'e'), 0x0E);  // not produced: US position
}

TEST(InjectorPostTest, FlagsStampedAndMarkedWith100) {
  struct Case {
    bool keep;
    kp::EventFlags flags;
    std::uint16_t code;
    kp::EventFlags expected;
  };
  constexpr kp::EventFlags created = RecordingEventSystem::kCreatedFlags;
  // With `keep` the event stays as created. Otherwise non-zero flags replace its own, and zero
  // clears them, except for code 0x67; the cases 0x66 and 0x68 show that its neighbours get no
  // such exception.
  const std::vector<Case> cases = {
      {false, 0, 0x00, 0},              // cleared, also with no modifiers
      {false, 0, 0x66, 0},
      {false, 0, 0x68, 0},
      {false, 0, 0x67, created},        // F11 keeps its own without modifiers to stamp
      {false, 0x100000, 0x67, 0x100000},
      {false, 0x20000, 0x3A, 0x20000},
      {true, 0x20000, 0x3A, created},
      {true, 0, 0x67, created},
  };
  for (const auto& c : cases) {
    auto events = std::make_shared<RecordingEventSystem>();
    auto source = events->create_source(kp::SourceState::CombinedSession);
    post_key_event(*events, c.flags, c.keep,
                   events->create_keyboard_event(source.get(), c.code, false), c.code);
    auto posted = events->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].flags, c.expected) << c.keep << " " << c.flags << " " << c.code;
    EXPECT_EQ(posted[0].user_data, 100);
    EXPECT_EQ(posted[0].tap, kp::TapLocation::Hid);
    EXPECT_EQ(posted[0].key_code, c.code);
    EXPECT_EQ(posted[0].type, kp::EventType::KeyUp);
  }
}

TEST(InjectorConstructionTest, DoubleClickIntervalFromTheDesktop) {
  auto& logs = kvt_test::capture_logs();
  struct Case {
    std::optional<double> seconds;
    std::uint32_t ms;
    bool logged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Positive seconds are multiplied by 1000 and cut, not rounded: 0.5999 gives 599, and 0.0004
  // gives 0 but still counts as read. 1e10 would be 1e13 ms and stops at the 32-bit maximum. Zero,
  // negative, NaN and absent values leave the 500 ms default without a log line.
  const std::vector<Case> cases = {
      {0.25, 250, true},    {0.0, 500, false}, {-1.0, 500, false},
      {nan, 500, false},    {std::nullopt, 500, false},
      {0.0004, 0, true},    {0.5999, 599, true},
      {1e10, std::numeric_limits<std::uint32_t>::max(), true},
  };
  for (const auto& c : cases) {
    logs.clear();
    Fixture f;
    f.interval = c.seconds;
    InputInjector injector = f.make();
    EXPECT_EQ(injector.double_click_interval, c.ms);
    const auto lines = logs.messages_of("keymote::macos::macos_impl");
    if (c.logged) {
      EXPECT_EQ(lines, std::vector<std::string>{fmt::format("double click interval: {}ms", c.ms)});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(InjectorConstructionTest, FieldsAtConstruction) {
  Fixture f;
  InputInjector injector = f.make();
  ASSERT_NE(injector.event_source, nullptr);
  EXPECT_EQ(f.events->sources_created(), 1);
  EXPECT_EQ(injector.flags, 0u);
  EXPECT_FALSE(injector.keep_event_flags);
  EXPECT_EQ(injector.click_count, 1u);
  EXPECT_FALSE(injector.last_click_time);
  EXPECT_EQ(injector.double_click_interval, 500u);

  Fixture failing;
  // A source that cannot be created leaves a null pointer; construction still succeeds.
  failing.events->fail_sources = true;
  EXPECT_EQ(failing.make().event_source, nullptr);
}

TEST(InjectorConstructionTest, TheProcessWideInjectorUsesTheInstalledPlatform) {
  auto events = std::make_shared<RecordingEventSystem>();
  kvt_test::ScopedEventSystem installed(events);
  {
    auto injector = input_injector();
    EXPECT_NE(injector->event_source, nullptr);
    EXPECT_EQ(&injector->events(), events.get());
  }
  auto again = input_injector();
  EXPECT_EQ(events->sources_created(), 1);  // made once
}

}  // namespace
