// The keyboard injector: turns a `KeyboardKey` into a virtual key code (a fixed table, the active
// keyboard layout for characters, the code itself for raw keys) and posts key events marked as
// ours. Written against the platform layer, so it is the same code on every system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "keymote/keys.hpp"
#include "keymote/platform/events.hpp"
#include "keymote/platform/keyboard_layout.hpp"

namespace keymote::macos::macos_impl {

// No key code.
inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
// The mark every posted key event carries in its source-user-data field.
inline constexpr std::int64_t kInjectedEventMark = 100;
inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;

using LayoutCharMap = std::unordered_map<char32_t, std::uint16_t>;

// What the injector works through; the machine's own services unless a test gives others.
struct InjectorPlatform {
  std::shared_ptr<platform::EventSystem> events;
  std::shared_ptr<platform::KeyboardLayouts> layouts;
  std::function<std::optional<double>()> double_click_interval_seconds;

  static InjectorPlatform installed();
};

class InputInjector {
 public:
  // Reads the double-click interval (logged when the desktop gives one) and creates the event
  // source (state "combined session"); never fails.
  InputInjector() : InputInjector(InjectorPlatform::installed()) {}
  explicit InputInjector(InjectorPlatform platform);

  // The fixed table for plain keys, `char_key_code` for `Layout`, the code itself for `Raw`;
  // kNoKeyCode for keys without a code. May fill the layout cache.
  std::uint16_t key_code(const KeyboardKey& key);
  // "-", ".", "/", "=" and the digits from the US positions on every layout; else the key of
  // the active layout that produces `c` without modifiers (maps cached per input-source id);
  // else the US position; else kNoKeyCode.
  std::uint16_t char_key_code(char32_t c);

  platform::EventSourceRef event_source;
  std::optional<std::chrono::steady_clock::time_point> last_click_time;
  std::map<std::string, LayoutCharMap> layout_char_maps;
  std::uint64_t click_count = 1;
  platform::EventFlags flags = 0;
  std::uint32_t double_click_interval = kDefaultDoubleClickIntervalMs;
  bool keep_event_flags = false;

  platform::EventSystem& events() const { return *platform_.events; }

 private:
  InjectorPlatform platform_;
};

// The code of a plain key (variants 0-79); kNoKeyCode for `Layout`, `Raw` and keys without one.
std::uint16_t plain_key_code(Key key);
// The ANSI (US) position of a character from the apostrophe to "z"; kNoKeyCode otherwise.
std::uint16_t us_fallback_key_code(char32_t c);

// Logs "Create keyboard map for <id>" and maps each character that a virtual key code 0-127
// produces without modifiers to the highest such code, carrying one dead-key state across all.
LayoutCharMap build_layout_char_map(const std::string& input_source_id,
                                    const platform::KeyboardLayout& layout);

// Stamps `flags` on the event unless `keep_event_flags` (for the F11 key 0x67 only when `flags`
// is not 0), marks it with 100 in the source-user-data field, posts it at the HID location and
// drops it.
void post_key_event(platform::EventSystem& events, platform::EventFlags flags,
                    bool keep_event_flags, platform::EventRef event, std::uint16_t key_code);

// The process-wide injector, created on first use; held for as long as the guard lives.
class LockedInjector {
 public:
  LockedInjector(std::unique_lock<std::mutex> lock, InputInjector& injector)
      : lock_(std::move(lock)), injector_(&injector) {}
  InputInjector& operator*() const { return *injector_; }
  InputInjector* operator->() const { return injector_; }

 private:
  std::unique_lock<std::mutex> lock_;
  InputInjector* injector_;
};
LockedInjector input_injector();

// Drops the process's injector, so that the next use makes it again with the platform installed
// then, as the first use in a new process does. For tests; the service never calls it.
void forget_input_injector_for_testing();

}  // namespace keymote::macos::macos_impl
