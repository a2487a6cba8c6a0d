#include "server/input_service.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <time.h>

#include "keymote/macos/macos_impl.hpp"
#include "keymote/platform/main_queue.hpp"
#include "kvt_common/log/log.hpp"

namespace libtovarind::server::input_service {

KVT_LOG_TARGET("libtovarind::server::input_service");

namespace {

std::atomic<std::int64_t>& click_time_value() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

std::atomic<std::int64_t>& mouse_move_time_value() {
  static std::atomic<std::int64_t> value{0};
  return value;
}

}  // namespace

std::int64_t click_time() { return click_time_value().load(); }
std::int64_t mouse_move_time() { return mouse_move_time_value().load(); }

namespace {

using keymote::Key;
using keymote::KeyboardKey;
namespace injector = keymote::macos::macos_impl;

// Control-key numbers 1-75: the keys in their order without Command, Super, Windows, the three
// volume keys, Layout and Raw, and Alt a second time as 45.
constexpr std::array<Key, 75> kControlKeys = {
    Key::Alt, Key::Backspace, Key::CapsLock, Key::Control, Key::Delete, Key::DownArrow,
    Key::End, Key::Escape, Key::F1, Key::F10, Key::F11, Key::F12, Key::F2, Key::F3, Key::F4,
    Key::F5, Key::F6, Key::F7, Key::F8, Key::F9, Key::Home, Key::LeftArrow, Key::Meta,
    Key::Option, Key::PageDown, Key::PageUp, Key::Return, Key::RightArrow, Key::Shift,
    Key::Space,                                                              // 1-30
    Key::Tab, Key::UpArrow,                                                  // 31-32
    Key::Numpad0, Key::Numpad1, Key::Numpad2, Key::Numpad3, Key::Numpad4, Key::Numpad5,
    Key::Numpad6, Key::Numpad7, Key::Numpad8, Key::Numpad9,                  // 33-42
    Key::Cancel, Key::Clear,                                                 // 43-44
    Key::Alt,                                                                // 45
    Key::Pause, Key::Kana, Key::Hangul, Key::Junja, Key::Final, Key::Hanja, Key::Kanji,
    Key::Convert, Key::Select, Key::Print, Key::Execute, Key::Snapshot, Key::Insert, Key::Help,
    Key::Sleep, Key::Separator,                                              // 46-61
    Key::Scroll, Key::NumLock, Key::RWin, Key::Apps, Key::Multiply, Key::Add, Key::Subtract,
    Key::Decimal, Key::Divide, Key::Equals, Key::NumpadEnter,                // 62-72
    Key::RightShift, Key::RightControl, Key::RightAlt,                       // 73-75
};

// The highest control-key number that is looked up.
constexpr std::uint64_t kLastControlNumber = 9998;

struct Record {
  std::mutex mutex;
  std::unordered_map<PressedKey, Moment, PressedKeyHash> keys;
};

Record& record() {
  static Record r;
  return r;
}

struct ClockOverride {
  std::mutex mutex;
  std::function<Moment()> clock;
};

ClockOverride& clock_override() {
  static ClockOverride c;
  return c;
}

// CLOCK_MONOTONIC does not advance while the machine is suspended.
Moment now() {
  {
    auto& o = clock_override();
    std::lock_guard lock(o.mutex);
    if (o.clock) return o.clock();
  }
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::atomic<bool> key_release_at_exit_done{false};

}  // namespace

std::size_t PressedKeyHash::operator()(const PressedKey& k) const noexcept {
  if (const auto* raw = std::get_if<PressedKey::Raw>(&k.value))
    return std::hash<std::uint64_t>{}((std::uint64_t{raw->key.kind} << 16) | raw->key.code);
  const auto& inj = std::get<PressedKey::Injector>(k.value);
  return std::hash<std::uint64_t>{}(inj.number) ^ 0x9e3779b97f4a7c15ull;
}

std::unordered_map<PressedKey, Moment, PressedKeyHash> pressed_keys() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  return r.keys;
}

std::unordered_map<std::int32_t, KeyboardKey> init_control_key_map() {
  std::unordered_map<std::int32_t, KeyboardKey> map;
  map.reserve(kControlKeys.size());
  for (std::size_t i = 0; i < kControlKeys.size(); ++i)
    map.emplace(static_cast<std::int32_t>(i + 1), KeyboardKey::plain(kControlKeys[i]));
  return map;
}

const std::unordered_map<std::int32_t, KeyboardKey>& control_key_map() {
  static const auto map = init_control_key_map();
  return map;
}

void track_key_state(const PressedKey& key, bool down) {
  const Moment at = down ? now() : Moment{};
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (down)
    r.keys.insert_or_assign(key, at);
  else
    r.keys.erase(key);
}

void release_stale_keys(bool force) {
  std::vector<std::pair<PressedKey, Moment>> entries;
  {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    if (r.keys.empty()) return;
    entries.assign(r.keys.begin(), r.keys.end());
  }
  for (const auto& [key, pressed_at] : entries) {
    if (!force) {
      const Moment current = now();
      const auto held = current > pressed_at
                            ? std::chrono::floor<std::chrono::milliseconds>(current - pressed_at)
                            : std::chrono::milliseconds(0);
      if (held < kStaleKeyThreshold) continue;
    }
    // Forgotten before the key-up is sent: a press in between is recorded anew.
    track_key_state(key, false);
    keymote::platform::dispatch_main_async([key = key] { release_held_key(key); });
  }
}

void release_held_key(const PressedKey& key) {
  if (const auto* raw = std::get_if<PressedKey::Raw>(&key.value)) {
    keymote::simulate::simulate_event(
        keymote::simulate::KeyRelease{keymote::simulate::SimKey::raw_key(raw->key)});
    return;
  }
  const std::uint64_t number = std::get<PressedKey::Injector>(key.value).number;
  if (number > kLastControlNumber) return;
  const auto& map = control_key_map();
  auto found = map.find(static_cast<std::int32_t>(number));
  if (found == map.end()) return;
  const KeyboardKey& control = found->second;
  {
    auto inj = injector::input_injector();
    // Used as it comes, also when the key has no code.
    const std::uint16_t code = inj->key_code(control);
    if (keymote::platform::EventSourceRef source = inj->event_source) {
      keymote::platform::EventRef event =
          inj->events().create_keyboard_event(source.get(), code, false);
      if (event)
        injector::post_key_event(inj->events(), inj->flags, inj->keep_event_flags,
                                 std::move(event), code);
    }
  }
  KVT_DEBUG("Fixed {} timeout", keymote::debug_string(control));
}

void fix_key_down_timeout_at_exit() {
  if (key_release_at_exit_done.load(std::memory_order_acquire)) return;
  key_release_at_exit_done.store(true, std::memory_order_release);
  release_stale_keys(true);
  KVT_INFO("fix_key_down_timeout_at_exit");
}

void forget_exit_release_for_testing() { key_release_at_exit_done.store(false); }

void set_monotonic_clock(std::function<Moment()> clock) {
  auto& o = clock_override();
  std::lock_guard lock(o.mutex);
  o.clock = std::move(clock);
}

}  // namespace libtovarind::server::input_service
