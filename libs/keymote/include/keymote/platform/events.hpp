// The desktop's event service: building keyboard, mouse and scroll-wheel events from an event
// source, changing their flags and fields, and posting them. The injector and the event simulator
// work only through this seam; each operating system has one implementation.
#pragma once

#include <cstdint>
#include <memory>

namespace keymote::platform {

// Modifier and state bits of an event (caps lock 0x10000 ... secondary function 0x800000, the
// non-coalesced bit 0x100, device-dependent low bits).
using EventFlags = std::uint64_t;

enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
};

// Which key state an event source follows.
enum class SourceState : std::int32_t { CombinedSession = 0, HidSystem = 1 };

// Where an event enters the desktop's event stream.
enum class TapLocation : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// The integer field that carries the poster's own mark.
inline constexpr std::uint32_t source_user_data_field = 42;

struct Point {
  double x = 0;
  double y = 0;
};

// An event source; shared, so "another reference" is a copy.
class EventSource {
 public:
  virtual ~EventSource() = default;
};
using EventSourceRef = std::shared_ptr<EventSource>;

// One built event; releasing it is dropping it.
class Event {
 public:
  virtual ~Event() = default;
  virtual EventFlags flags() const = 0;
  virtual void set_flags(EventFlags flags) = 0;
  virtual void set_integer_field(std::uint32_t field, std::int64_t value) = 0;
  virtual Point location() const = 0;
};
using EventRef = std::unique_ptr<Event>;

class EventSystem {
 public:
  virtual ~EventSystem() = default;
  // Null when the source cannot be made.
  virtual EventSourceRef create_source(SourceState state) = 0;
  // The creators give null when the event cannot be made. `source` may be null.
  // An empty event, whose location is the pointer's current position.
  virtual EventRef create_event(const EventSource* source) = 0;
  virtual EventRef create_keyboard_event(const EventSource* source, std::uint16_t key_code,
                                         bool key_down) = 0;
  virtual EventRef create_mouse_event(const EventSource* source, EventType type, Point position,
                                      std::uint32_t button) = 0;
  // Up to three wheels; `wheel_count` says how many of the deltas count.
  virtual EventRef create_scroll_wheel_event(const EventSource* source, ScrollUnit unit,
                                             std::uint32_t wheel_count, std::int32_t wheel1,
                                             std::int32_t wheel2, std::int32_t wheel3) = 0;
  virtual void post(TapLocation location, Event& event) = 0;
};

// This machine's event service.
std::shared_ptr<EventSystem> make_native_event_system();

// The event service the process uses: the native one unless another was installed.
std::shared_ptr<EventSystem> event_system();
// Installs `system` for the whole process (a recording double in tests); null restores the
// native one. Objects already holding the previous system keep it. Returns the one installed
// before (null when none was made yet), so that a test can put it back.
std::shared_ptr<EventSystem> set_event_system(std::shared_ptr<EventSystem> system);

}  // namespace keymote::platform
