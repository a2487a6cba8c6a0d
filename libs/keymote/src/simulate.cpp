/*
 * Turns key, button, pointer and scroll requests into platform events and posts them at one
 * configured tap location. Nothing is posted until configure_simulator has given a location; it
 * and the event source live in a single process-wide state behind a lock. simulate_event passes
 * that source to event_to_cg_event, which picks a builder by the kind of request and asks the
 * installed event system for the event. Keys are first translated to virtual key codes, and key
 * releases also have their flags masked.
 */
#include "keymote/simulate.hpp"

#include <array>
#include <limits>
#include <mutex>

namespace keymote::simulate {

namespace {

constexpr std::uint16_t N = 0xFFFF;  // no code

// Key number (0-144) -> virtual key code.
constexpr std::array<std::uint16_t, 145> kSimKeyCodes = {
    0x3A, 0x3D, 0x33, 0x39, 0x3B, 0x3E, 0x75, 0x7D, 0x77, 0x35,  // 0-9
    0x7A, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F,  // 10-19
    0x50, 0x5A, N,    N,    N,    N,    0x78, 0x63, 0x76, 0x60,  // 20-29
    0x61, 0x62, 0x64, 0x65, 0x73, 0x7B, 0x37, 0x36, 0x79, 0x74,  // 30-39
    0x24, 0x7C, 0x38, 0x3C, 0x31, 0x30, 0x7E, N,    N,    N,     // 40-49
    0x47, 0x32, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C,  // 50-59
    0x19, 0x1D, 0x1B, 0x18, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10,  // 60-69
    0x20, 0x22, 0x1F, 0x23, 0x21, 0x1E, 0x00, 0x01, 0x02, 0x03,  // 70-79
    0x05, 0x04, 0x26, 0x28, 0x25, 0x29, 0x27, 0x2A, 0x0A, 0x5E,  // 80-89
    0x5D, N,    0x06, 0x07, 0x08, 0x09, 0x0B, 0x2D, 0x2E, 0x2B,  // 90-99
    0x2F, 0x2C, 0x72, 0x4C, 0x4E, 0x45, 0x43, 0x4B, 0x41, 0x51,  // 100-109
    0x5F, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B,  // 110-119
    0x5C, 0x48, 0x49, 0x4A, 0x68, 0x66, N,    N,    N,    0x3F,  // 120-129
    0x6E, N,    N,    N,    N,    N,    N,    N,    N,    N,     // 130-139
    N,    N,    N,    N,    N,                                   // 140-144
};

// Each mask keeps bit 8 and a choice of bits 16 to 22: this one keeps all seven, the next clears
// bit 22, and the last clears bit 21.
constexpr platform::EventFlags kKeepAll = 0x7F0100;
constexpr platform::EventFlags kKeepNoHelp = 0x3F0100;
constexpr platform::EventFlags kKeepNoNumericPad = 0x5F0100;

// The cases are virtual key codes in decimal, while the table above is in hex and indexed by key
// number: case 123 is 0x7B, found at key number 35. No mask means that the flags are left alone.
std::optional<platform::EventFlags> key_up_mask(std::uint16_t code) {
  switch (code) {
    case 64: case 71: case 79: case 80: case 96: case 97: case 98: case 99: case 100: case 101:
    case 103: case 105: case 106: case 107: case 109: case 111: case 113: case 115: case 116:
    case 117: case 118: case 119: case 120: case 121: case 122: case 129: case 130: case 131:
    case 144: case 145:
      return kKeepAll;
    case 114: return kKeepNoHelp;
    case 123: case 124: case 125: case 126: return kKeepNoNumericPad;
    default: return std::nullopt;
  }
}

// The lock guards both fields, which are replaced together. An empty tap_location means that
// simulation is off.
struct Simulator {
  std::mutex lock;
  std::optional<platform::TapLocation> tap_location;
  platform::EventSourceRef event_source;
};

Simulator& simulator() {
  static Simulator s;
  return s;
}

template <typename T>
bool failed(const SimResult<T>& r) {
  return std::holds_alternative<SimulateError>(r);
}

SimResult<platform::EventRef> key_event(platform::EventSystem& events, const SimKey& key,
                                        bool down, platform::EventSourceRef source) {
  std::uint16_t code = 0;
  // Raw keys are settled here because simulated_key_code looks only at number and code, not at
  // raw.
  if (key.number == SimKey::kRawKey) {
    if (key.raw.kind != kVirtualKeyCodeKind) return SimulateError{};
    code = key.raw.code;
  } else if (auto c = simulated_key_code(key)) {
    code = *c;
  } else {
    return SimulateError{};
  }
  platform::EventRef event = events.create_keyboard_event(source.get(), code, down);
  if (!event) return SimulateError{};
  // Presses keep the flags they were created with.
  if (!down) event = mask_flags_on_key_up(std::move(event), code);
  return event;
}

SimResult<platform::EventRef> button_event(platform::EventSystem& events, SimButton button,
                                           bool down, platform::EventSourceRef source) {
  platform::Point at;
  {
    // The request carries no position, so a blank event is asked for its location and the click is
    // placed there. The probe has its own source, and both are released at the end of this block,
    // before the click is built.
    platform::EventSourceRef hid = events.create_source(platform::SourceState::HidSystem);
    if (!hid) return SimulateError{};
    platform::EventRef probe = events.create_event(hid.get());
    if (!probe) return SimulateError{};
    at = probe->location();
  }
  platform::EventType type;
  switch (button) {
    case SimButton::Left:
      type = down ? platform::EventType::LeftMouseDown : platform::EventType::LeftMouseUp;
      break;
    case SimButton::Right:
      type = down ? platform::EventType::RightMouseDown : platform::EventType::RightMouseUp;
      break;
    default: return SimulateError{};
  }
  // Button 0 is passed for left and right alike; the event type tells them apart.
  return create_mouse_event(std::move(source), type, 0, at.x, at.y);
}

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// A kCode key bypasses the table and keeps its low 16 bits, so 0x1007B becomes 0x7B, and 0xFFFF is
// returned as a code, not taken for N. Otherwise the number is an index: 35 gives 0x7B, while 22
// (an N entry) and anything from 145 up give nothing.
std::optional<std::uint16_t> simulated_key_code(const SimKey& key) {
  if (key.number == SimKey::kCode) return static_cast<std::uint16_t>(key.code & 0xFFFF);
  if (key.number >= kSimKeyCodes.size()) return std::nullopt;
  const std::uint16_t code = kSimKeyCodes[key.number];
  if (code == N) return std::nullopt;
  return code;
}

// Takes the event over and hands it back; null passes through. For key code 123, flags 0x200100
// become 0x100, because its mask lacks bit 21.
platform::EventRef mask_flags_on_key_up(platform::EventRef event, std::uint16_t key_code) {
  if (event) {
    if (auto mask = key_up_mask(key_code)) event->set_flags(event->flags() & *mask);
  }
  return event;
}

SimResult<platform::EventRef> create_mouse_event(platform::EventSourceRef source,
                                                 platform::EventType type, std::uint32_t button,
                                                 double x, double y) {
  std::shared_ptr<platform::EventSystem> events = platform::event_system();
  // The local shared_ptr keeps this system alive through the call, even if another one is
  // installed meanwhile.
  platform::EventRef event = events->create_mouse_event(source.get(), type, {x, y}, button);
  source.reset();
  if (!event) return SimulateError{};
  return event;
}

SimResult<platform::EventRef> event_to_cg_event(const SimulatedEvent& event,
                                                platform::EventSourceRef source) {
  std::shared_ptr<platform::EventSystem> events = platform::event_system();
  // `source` is dropped when this call ends, on every path.
  return std::visit(
      [&](const auto& e) -> SimResult<platform::EventRef> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyPress>) {
          return key_event(*events, e.key, true, std::move(source));
        } else if constexpr (std::is_same_v<T, KeyRelease>) {
          return key_event(*events, e.key, false, std::move(source));
        } else if constexpr (std::is_same_v<T, ButtonPress>) {
          return button_event(*events, e.button, true, std::move(source));
        } else if constexpr (std::is_same_v<T, ButtonRelease>) {
          return button_event(*events, e.button, false, std::move(source));
        } else if constexpr (std::is_same_v<T, MouseMove>) {
          platform::EventRef made = events->create_mouse_event(
              source.get(), platform::EventType::MouseMoved, {e.x, e.y}, 0);
          if (!made) return SimulateError{};
          return made;
        } else {
          // Checked before the narrowing casts below. One delta out of range, such as 2147483648,
          // refuses the whole event, so no half of a scroll is sent.
          if (!fits_i32(e.delta_x) || !fits_i32(e.delta_y)) return SimulateError{};
          // The vertical delta goes first: delta_x 5 and delta_y -3 give wheel1 -3 and wheel2 5.
          // The count of 2 leaves the third wheel unused.
          platform::EventRef made = events->create_scroll_wheel_event(
              source.get(), platform::ScrollUnit::Pixel, 2, static_cast<std::int32_t>(e.delta_y),
              static_cast<std::int32_t>(e.delta_x), 0);
          if (!made) return SimulateError{};
          return made;
        }
      },
      event);
}

void simulate_event(const SimulatedEvent& event) {
  Simulator& s = simulator();
  // Held until the event is posted, so events from several threads go out one at a time, and the
  // location and source cannot change between building and posting.
  std::lock_guard lock(s.lock);
  if (!s.tap_location) return;
  // The source is passed as a copy of the shared pointer, so the stored one survives for the next
  // event.
  SimResult<platform::EventRef> made = event_to_cg_event(event, s.event_source);
  if (failed(made)) return;  // the error is dropped: the caller learns nothing
  // Cannot be null here: the builders turn a null event into SimulateError, so the dereference
  // below holds.
  platform::EventRef posted = std::move(std::get<platform::EventRef>(made));
  platform::event_system()->post(*s.tap_location, *posted);
}

// Waits for an event being posted to finish. An empty location turns simulation off, and the
// former source is released either way.
void configure_simulator(std::optional<platform::TapLocation> location,
                         platform::EventSourceRef source) {
  Simulator& s = simulator();
  std::lock_guard lock(s.lock);
  s.tap_location = location;
  s.event_source = std::move(source);
}

}  // namespace keymote::simulate
