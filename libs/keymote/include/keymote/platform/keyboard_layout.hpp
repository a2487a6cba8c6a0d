// The active keyboard layout: its input source's id and the text each virtual key produces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keymote::platform {

// The dead-key state carried from one translation to the next; 0 means none pending.
using DeadKeyState = std::uint32_t;

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // The input source's id as text; none when it cannot be read.
  virtual std::optional<std::string> input_source_id() const = 0;
  // The UTF-16 units (at most 4) that the virtual key code produces without modifiers, as a key
  // shown on a display, after whatever `dead_key_state` holds; updates the state. A dead key
  // gives no units and leaves itself in the state. None when the translation fails.
  virtual std::optional<std::u16string> translate(std::uint16_t virtual_key,
                                                  DeadKeyState& dead_key_state) const = 0;
};

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  // The layout that is active now; null when no layout data can be read.
  virtual std::shared_ptr<const KeyboardLayout> current() = 0;
};

std::shared_ptr<KeyboardLayouts> make_native_keyboard_layouts();

// The layouts the process uses: the native ones unless others were installed (null restores).
std::shared_ptr<KeyboardLayouts> keyboard_layouts();
void set_keyboard_layouts(std::shared_ptr<KeyboardLayouts> layouts);

}  // namespace keymote::platform
