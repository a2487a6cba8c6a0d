// The injector over this machine's real keyboard layouts (libxkbcommon with the installed XKB
// data), chosen through KVT_KEYBOARD_LAYOUT.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keymote/macos/macos_impl.hpp"
#include "keymote/platform/keyboard_layout.hpp"
#include "keymote/recording_platform.hpp"
#include "support/capture_log.hpp"

namespace {

using namespace keymote::macos::macos_impl;
namespace kp = keymote::platform;

constexpr std::uint16_t NONE = 0xFFFF;

class XkbLayoutTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("KVT_KEYBOARD_LAYOUT"); }

  InputInjector injector_on(const char* layout) {
    if (layout)
      ::setenv("KVT_KEYBOARD_LAYOUT", layout, 1);
    else
      ::unsetenv("KVT_KEYBOARD_LAYOUT");
    return InputInjector({std::make_shared<kvt_test::RecordingEventSystem>(), layouts_, {}});
  }

  std::shared_ptr<kp::KeyboardLayouts> layouts_ = kp::make_native_keyboard_layouts();
};

TEST_F(XkbLayoutTest, CharactersComeFromTheKeysOfTheActiveLayout) {
  struct Case {
    const char* layout;
    char32_t c;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {nullptr, U'a', 0x00}, {nullptr, U'z', 0x06}, {nullptr, U'q', 0x0C},
      {nullptr, U'A', NONE},  // no key gives it without modifiers
      {"", U'y', 0x10},       // empty is the default too
      {"us", U';', 0x29},     {"us", U'`', 0x32},
      {"de", U'z', 0x10},     {"de", U'y', 0x06},   {"de", U'\u00df', 0x1B},
      {"de", U'\u00fc', 0x21}, {"de", U'#', 0x2A},  {"de", U'<', 0x0A},
      {"fr", U'a', 0x0C},     {"fr", U'q', 0x00},   {"fr", U'w', 0x06},
      {"fr", U'z', 0x0D},     {"fr", U'm', 0x29},   {"fr", U'&', 0x12},
      // Fixed whatever the layout: on "fr" the digits need Shift, on "de" "/" does.
      {"us", U'7', 0x1A},     {"de", U'7', 0x1A},   {"fr", U'7', 0x1A},
      {"us", U'/', 0x2C},     {"de", U'/', 0x2C},   {"fr", U'/', 0x2C},
      {"fr", U'-', 0x1B},     {"de", U'=', 0x18},
  };
  for (const auto& c : cases) {
    InputInjector injector = injector_on(c.layout);
    EXPECT_EQ(injector.char_key_code(c.c), c.code)
        << (c.layout ? c.layout : "(unset)") << " " << static_cast<std::uint32_t>(c.c);
  }
}

TEST_F(XkbLayoutTest, TheIdNamesTheLayoutAndASecondLookupBuildsNothing) {
  auto& logs = kvt_test::capture_logs();
  InputInjector injector = injector_on("de");
  logs.clear();
  EXPECT_EQ(injector.char_key_code(U'z'), 0x10);
  EXPECT_EQ(logs.messages_of("keymote::macos::macos_impl"),
            std::vector<std::string>{"Create keyboard map for xkb.de"});
  ASSERT_EQ(injector.layout_char_maps.count("xkb.de"), 1u);
  const std::size_t size = injector.layout_char_maps.at("xkb.de").size();
  logs.clear();
  EXPECT_EQ(injector.char_key_code(U'y'), 0x06);
  EXPECT_EQ(injector.char_key_code(U'\u00e4'), 0x27);
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_EQ(injector.layout_char_maps.size(), 1u);
  EXPECT_EQ(injector.layout_char_maps.at("xkb.de").size(), size);

  // The layout is read at each lookup: a switch builds the new layout's map.
  ::setenv("KVT_KEYBOARD_LAYOUT", "fr", 1);
  EXPECT_EQ(injector.char_key_code(U'a'), 0x0C);
  EXPECT_EQ(logs.messages_of("keymote::macos::macos_impl"),
            std::vector<std::string>{"Create keyboard map for xkb.fr"});
}

TEST_F(XkbLayoutTest, UnknownOrUnsafeLayoutNamesLeaveTheUsPositions) {
  for (const char* name : {"no-such-layout", "../us", "us/../de", "de(", "de(../x)", "/us"}) {
    InputInjector injector = injector_on(name);
    EXPECT_EQ(layouts_->current(), nullptr) << name;
    EXPECT_EQ(injector.char_key_code(U'z'), 0x06) << name;
    EXPECT_EQ(injector.char_key_code(U'Z'), NONE) << name;
    EXPECT_TRUE(injector.layout_char_maps.empty()) << name;
  }
}

TEST_F(XkbLayoutTest, AVariantIsPartOfTheName) {
  InputInjector injector = injector_on("de(nodeadkeys)");
  auto layout = layouts_->current();
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->input_source_id(), "xkb.de(nodeadkeys)");
  EXPECT_EQ(injector.char_key_code(U'z'), 0x10);
}

TEST_F(XkbLayoutTest, TranslationCarriesTheDeadKeyToTheNextCode) {
  ::setenv("KVT_KEYBOARD_LAYOUT", "fr", 1);
  auto layout = layouts_->current();
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->input_source_id(), "xkb.fr");
  kp::DeadKeyState state = 0;
  EXPECT_EQ(layout->translate(0x00, state), u"q");
  EXPECT_EQ(state, 0u);
  // The key right of "p" is a dead circumflex on "fr": nothing yet, then "î" on "i".
  EXPECT_EQ(layout->translate(0x21, state), u"");
  EXPECT_NE(state, 0u);
  EXPECT_EQ(layout->translate(0x22, state), u"\u00ee");
  EXPECT_EQ(state, 0u);
  // A key the dead key does not combine with shows the circumflex first.
  layout->translate(0x21, state);
  EXPECT_EQ(layout->translate(0x12, state), u"^&");
  EXPECT_EQ(state, 0u);
  // Codes without a key give nothing and keep the state.
  layout->translate(0x21, state);
  EXPECT_EQ(layout->translate(0x34, state), u"");
  EXPECT_EQ(layout->translate(0x7F, state), u"");
  EXPECT_EQ(layout->translate(0x0E, state), u"\u00ea");  // e

  // So the map built in rising code order holds "î" for 0x22 and no plain "i".
  InputInjector injector = injector_on("fr");
  EXPECT_EQ(injector.char_key_code(U'\u00ee'), 0x22);
  EXPECT_EQ(injector.char_key_code(U'i'), 0x22);  // from the US positions
}

}  // namespace
