// The service's side of keyboard input: a record of the keys it considers pressed, and their
// release when they have been held too long or when the service closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>

#include "keymote/keys.hpp"
#include "keymote/simulate.hpp"

namespace libtovarind::server::input_service {

// Times of the last click and mouse move seen by this process; nothing in this service sets
// them, so they read 0.
std::int64_t click_time();
std::int64_t mouse_move_time();

// A recorded key: a raw key of the event simulator, or a control-key number of the injector
// (numbers above 9998 are recorded but never released).
struct PressedKey {
  struct Raw {
    keymote::simulate::RawKey key;
    bool operator==(const Raw&) const = default;
  };
  struct Injector {
    std::uint64_t number = 0;
    bool operator==(const Injector&) const = default;
  };
  std::variant<Raw, Injector> value;

  static PressedKey raw(std::uint16_t kind, std::uint16_t code) { return {Raw{{kind, code}}}; }
  static PressedKey injector(std::uint64_t number) { return {Injector{number}}; }
  bool operator==(const PressedKey&) const = default;
};

struct PressedKeyHash {
  std::size_t operator()(const PressedKey& k) const noexcept;
};

// Moments on the monotonic clock that stops while the machine sleeps.
using Moment = std::chrono::nanoseconds;

// Keys held at least this long are released by `release_stale_keys`.
inline constexpr std::chrono::milliseconds kStaleKeyThreshold{360000};

// A copy of the record: key -> moment of the press.
std::unordered_map<PressedKey, Moment, PressedKeyHash> pressed_keys();

// Control-key number -> key; built once from the constant table on first use.
const std::unordered_map<std::int32_t, keymote::KeyboardKey>& control_key_map();
std::unordered_map<std::int32_t, keymote::KeyboardKey> init_control_key_map();

// Records a press (`down`: now, also over an earlier press) or forgets the key.
void track_key_state(const PressedKey& key, bool down);

// Forgets and releases the keys held for at least the threshold, or every key with `force`.
// Each release is queued as a job for the main thread; nothing waits for it.
void release_stale_keys(bool force);

// The job that sends one release: a raw key through the event simulator, a control key through
// the injector (logged at Debug "Fixed <key> timeout").
void release_held_key(const PressedKey& key);

// Once per process: releases every recorded key and logs "fix_key_down_timeout_at_exit".
void fix_key_down_timeout_at_exit();

// Lets `fix_key_down_timeout_at_exit` run again, as in a new process. For tests; the service
// never calls it.
void forget_exit_release_for_testing();

// The monotonic clock the record reads; empty restores the system's. For tests.
void set_monotonic_clock(std::function<Moment()> clock);

}  // namespace libtovarind::server::input_service
