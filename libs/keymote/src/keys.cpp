/*
 * Turns keys and mouse buttons into their names and back, and writes a key with its payload for
 * debugging. Each name table is indexed by the enum's number, so one table serves both directions:
 * forward by position, backward by a linear search whose position is cast to the enum. Plain keys
 * print as their bare name; a character or a raw code is added in parentheses.
 */
#include "keymote/keys.hpp"
#include "kvt_common/utf8.hpp"

#include <array>

#include <fmt/format.h>

namespace keymote {

namespace {

// Must keep the order of `Key`, which is not numeric for the function keys: "F10" stands at 10 and
// "F2" at 13. A swapped pair would still compile and give wrong names both ways.
constexpr std::array<std::string_view, key_variant_count> kKeyNames = {
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape",
    "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift",
    "Space", "Super", "Tab", "UpArrow", "Windows",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9",
    "Cancel", "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert",
    "Select", "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator", "VolumeUp",
    "VolumeDown", "Mute", "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract",
    "Decimal", "Divide", "Equals", "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    "Layout", "Raw",
};

constexpr std::array<std::string_view, mouse_button_count> kButtonNames = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft",
    "ScrollRight",
};

// A character literal as a debug form writes it: 'a', '\n', '\'', '\u{7f}'.
std::string quoted_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\0': out += "\\0"; break;
    default:
      // Control characters, and values that are no Unicode scalar value (which have no UTF-8
      // form), are written as their code.
      if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) ||
          c > 0x10FFFF) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        kvt_common::utf8::append(out, c);
      }
  }
  out += "'";
  return out;
}

}  // namespace

// `at` throws std::out_of_range for a number past the table, such as one cast from an unchecked
// integer.
std::string_view key_name(Key key) { return kKeyNames.at(static_cast<std::size_t>(key)); }

// The match is exact and case-sensitive: "F2" gives number 13, "f2" gives none.
std::optional<Key> key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (kKeyNames[i] == name) return static_cast<Key>(i);
  return std::nullopt;
}

std::string_view mouse_button_name(MouseButton button) {
  return kButtonNames.at(static_cast<std::size_t>(button));
}

std::optional<MouseButton> mouse_button_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kButtonNames.size(); ++i)
    if (kButtonNames[i] == name) return static_cast<MouseButton>(i);
  return std::nullopt;
}

std::string debug_string(const KeyboardKey& key) {
  switch (key.key) {
    case Key::Layout: return "Layout(" + quoted_char(key.character) + ")";
    case Key::Raw: return fmt::format("Raw({})", key.code);
    default: return std::string(key_name(key.key));
  }
}

std::string_view debug_string(MouseButton button) { return mouse_button_name(button); }

}  // namespace keymote
