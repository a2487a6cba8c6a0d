/*
 * Pins the numbers, names and printed forms of keys and mouse buttons, and checks that names
 * convert back to the same value.
 */
#include "keymote/keys.hpp"

#include <gtest/gtest.h>

using keymote::Key;
using keymote::KeyboardKey;

// Plain keys end at 79, so Layout and Raw, which carry a character or a code, take the two numbers
// after them.
TEST(KeysTest, NumbersOfTheDataCarryingAndLastPlainKeys) {
  EXPECT_EQ(static_cast<int>(Key::RightAlt), 79);
  EXPECT_EQ(static_cast<int>(Key::Layout), 80);
  EXPECT_EQ(static_cast<int>(Key::Raw), 81);
  EXPECT_EQ(static_cast<int>(keymote::MouseButton::ScrollRight), 8);
}

TEST(KeysTest, NamesFollowDeclarationOrder) {
  // F10 is 10 and F2 is 13, so a key's value cannot be worked out from the digits in its name.
  EXPECT_EQ(keymote::key_name(static_cast<Key>(13)), "F2");
  EXPECT_EQ(keymote::key_name(static_cast<Key>(10)), "F10");
  EXPECT_EQ(keymote::key_name(static_cast<Key>(35)), "Numpad0");
  for (std::size_t i = 0; i < keymote::key_variant_count; ++i) {
    auto k = static_cast<Key>(i);
    EXPECT_EQ(keymote::key_from_name(keymote::key_name(k)), k);
  }
  // Lookup by name is case-sensitive and gives an empty optional when nothing matches.
  EXPECT_EQ(keymote::key_from_name("alt"), std::nullopt);
}

TEST(KeysTest, DebugForms) {
  EXPECT_EQ(keymote::debug_string(KeyboardKey::plain(static_cast<Key>(13))), "F2");
  EXPECT_EQ(keymote::debug_string(KeyboardKey::raw(36)), "Raw(36)");
  EXPECT_EQ(keymote::debug_string(KeyboardKey::layout(U'a')), "Layout('a')");
  EXPECT_EQ(keymote::debug_string(KeyboardKey::layout(U'\'')), "Layout('\\'')");
  EXPECT_EQ(keymote::debug_string(KeyboardKey::layout(U'\u00e9')), "Layout('\u00e9')");
}

TEST(KeysTest, DebugFormsEscapeWhatIsNotPrintable) {
  // A single quote is escaped but a double quote is not. Control characters without a short form
  // become hex, as does 0x110000, just past the last code point 0x10FFFF. The emoji prints as its
  // four UTF-8 bytes.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\n', "Layout('\\n')"},
      {U'\t', "Layout('\\t')"},
      {U'\\', "Layout('\\\\')"},
      {U'\0', "Layout('\\0')"},
      {U'"', "Layout('\"')"},
      {0x1F, "Layout('\\u{1f}')"},
      {0x7F, "Layout('\\u{7f}')"},
      {0xD800, "Layout('\\u{d800}')"},  // no scalar value: no UTF-8 form to print
      {0x110000, "Layout('\\u{110000}')"},
      {U'\U0001F600', "Layout('\xf0\x9f\x98\x80')"},
  };
  for (const auto& [c, form] : cases)
    EXPECT_EQ(keymote::debug_string(KeyboardKey::layout(c)), form);
}

TEST(KeysTest, ButtonNamesRoundTrip) {
  for (std::size_t i = 0; i < keymote::mouse_button_count; ++i) {
    const auto b = static_cast<keymote::MouseButton>(i);
    EXPECT_EQ(keymote::mouse_button_from_name(keymote::mouse_button_name(b)), b);
  }
  EXPECT_EQ(keymote::mouse_button_name(keymote::MouseButton::Back), "Back");
  EXPECT_EQ(keymote::mouse_button_from_name("left"), std::nullopt);
}

TEST(KeysTest, SynonymsStayDistinctValues) {
  // The injector gives both the code 0x37, but equality compares the key and not the code it leads
  // to.
  EXPECT_NE(KeyboardKey::plain(Key::Command), KeyboardKey::plain(Key::Meta));
  EXPECT_EQ(KeyboardKey::raw(5), KeyboardKey::raw(5));
  EXPECT_NE(KeyboardKey::raw(5), KeyboardKey::raw(6));
  EXPECT_NE(KeyboardKey::layout(U'a'), KeyboardKey::layout(U'b'));
}
