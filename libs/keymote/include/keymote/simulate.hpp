// The event simulator: builds a desktop event from a small platform-neutral event value and
// posts it at a configured location from a configured source. Unconfigured (the start state),
// it posts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "keymote/platform/events.hpp"

namespace keymote::simulate {

// A key code in a code space; kind 4 is the desktop's virtual key codes.
struct RawKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  bool operator==(const RawKey&) const = default;
};
inline constexpr std::uint16_t kVirtualKeyCodeKind = 4;

// A key: numbers 0-144 are plain keys, 145 carries a code, 146 a raw key.
struct SimKey {
  static constexpr std::uint16_t kCode = 145;
  static constexpr std::uint16_t kRawKey = 146;

  std::uint16_t number = 0;
  std::uint32_t code = 0;  // `Code` only
  RawKey raw;              // `RawKey` only

  static constexpr SimKey plain(std::uint16_t n) { return {n, 0, {}}; }
  static constexpr SimKey with_code(std::uint32_t c) { return {kCode, c, {}}; }
  static constexpr SimKey raw_key(RawKey r) { return {kRawKey, 0, r}; }
};

// 0 the left button, 1 the right one; other values cannot be posted.
enum class SimButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct KeyPress { SimKey key; };
struct KeyRelease { SimKey key; };
struct ButtonPress { SimButton button; };
struct ButtonRelease { SimButton button; };
struct MouseMove { double x = 0; double y = 0; };  // global display coordinates
struct Wheel { std::int64_t delta_x = 0; std::int64_t delta_y = 0; };

using SimulatedEvent =
    std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct SimulateError {
  std::string debug() const { return "SimulateError"; }
  std::string message() const { return "Could not simulate event"; }
};

template <typename T>
using SimResult = std::variant<T, SimulateError>;

// Builds the event and posts it when a posting location is configured; failures are dropped.
// Posts from several threads are serialised.
void simulate_event(const SimulatedEvent& event);

// The simulator's posting location and source; nothing in the service sets them (none and null
// at start), a build that posts through the simulator does.
void configure_simulator(std::optional<platform::TapLocation> location,
                         platform::EventSourceRef source);

// The event for `event`, built from `source` (which the call takes over) through the process's
// event system.
SimResult<platform::EventRef> event_to_cg_event(const SimulatedEvent& event,
                                                platform::EventSourceRef source);

// The virtual key code of a key other than a raw key; none where the key has no code.
std::optional<std::uint16_t> simulated_key_code(const SimKey& key);

// On a key-up, clears the modifier bits that the desktop does not carry over for that key.
platform::EventRef mask_flags_on_key_up(platform::EventRef event, std::uint16_t key_code);

// A mouse event from `source` (taken over) of `type` at (x, y); an error when it cannot be made.
SimResult<platform::EventRef> create_mouse_event(platform::EventSourceRef source,
                                                 platform::EventType type, std::uint32_t button,
                                                 double x, double y);

}  // namespace keymote::simulate
