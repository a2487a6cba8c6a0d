// The input library's key and mouse-button vocabulary. The order of the variants is their
// number: the key-code tables are indexed by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keymote {

enum class Key : std::uint16_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space, Super,
  Tab, UpArrow, Windows,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print,
  Execute, Snapshot, Insert, Help, Sleep, Separator, VolumeUp, VolumeDown, Mute, Scroll,
  NumLock, RWin, Apps, Multiply, Add, Subtract, Decimal, Divide, Equals, NumpadEnter,
  RightShift, RightControl, RightAlt,
  Layout,  // carries a character
  Raw,     // carries a 16-bit key code
};

inline constexpr std::size_t key_variant_count = 82;

// One key: the variant plus the payload of `Layout` (a Unicode scalar value) or `Raw`.
struct KeyboardKey {
  Key key = Key::Alt;
  char32_t character = 0;  // `Layout` only
  std::uint16_t code = 0;  // `Raw` only

  static constexpr KeyboardKey plain(Key k) { return {k, 0, 0}; }
  static constexpr KeyboardKey layout(char32_t c) { return {Key::Layout, c, 0}; }
  static constexpr KeyboardKey raw(std::uint16_t c) { return {Key::Raw, 0, c}; }

  std::uint16_t index() const { return static_cast<std::uint16_t>(key); }
  bool operator==(const KeyboardKey& o) const {
    return key == o.key && (key != Key::Layout || character == o.character) &&
           (key != Key::Raw || code == o.code);
  }
};

enum class MouseButton : std::uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

inline constexpr std::size_t mouse_button_count = 9;

// Variant names ("Alt", ..., "Layout", "Raw"; "Left", ..., "ScrollRight").
std::string_view key_name(Key key);
std::optional<Key> key_from_name(std::string_view name);
std::string_view mouse_button_name(MouseButton button);
std::optional<MouseButton> mouse_button_from_name(std::string_view name);

// "F2", "Layout('a')", "Raw(36)".
std::string debug_string(const KeyboardKey& key);
std::string_view debug_string(MouseButton button);

}  // namespace keymote
