// Linux: there is no desktop to post into (no display server is assumed), so events are built
// with the same values a desktop would be given and dropped when posted, with a Trace record.
#include <map>

#include "keymote/platform/events.hpp"
#include "kvt_common/log/log.hpp"

namespace keymote::platform {

KVT_LOG_TARGET("keymote::platform");

namespace {

// Every event starts as not coalesced, as desktop event services create them.
constexpr EventFlags kCreatedFlags = 0x100;

// Holds nothing but the state it was made with. The create functions below leave their source
// argument unnamed and unread, so a null source gives the same event as a LinuxSource.
class LinuxSource : public EventSource {
 public:
  explicit LinuxSource(SourceState state) : state(state) {}
  SourceState state;
};

// The create functions fill the public fields directly and post reads them back; code outside this
// file goes through the Event interface.
class LinuxEvent : public Event {
 public:
  EventFlags flags() const override { return flags_; }
  void set_flags(EventFlags flags) override { flags_ = flags; }
  // Setting the same field again replaces the earlier value. Any field number is accepted, but
  // post looks up source_user_data_field alone.
  void set_integer_field(std::uint32_t field, std::int64_t value) override {
    fields[field] = value;
  }
  Point location() const override { return position; }

  // Stays Null for an event from create_event, which serves only to be asked for its location.
  EventType type = EventType::Null;
  std::uint16_t key_code = 0;
  std::uint32_t button = 0;
  Point position;
  std::int32_t wheels[3] = {0, 0, 0};
  std::map<std::uint32_t, std::int64_t> fields;

 private:
  EventFlags flags_ = kCreatedFlags;
};

class LinuxEventSystem : public EventSystem {
 public:
  EventSourceRef create_source(SourceState state) override {
    return std::make_shared<LinuxSource>(state);
  }
  EventRef create_event(const EventSource*) override {
    // No pointer to read: the position is the origin.
    return std::make_unique<LinuxEvent>();
  }
  EventRef create_keyboard_event(const EventSource*, std::uint16_t key_code,
                                 bool key_down) override {
    auto e = std::make_unique<LinuxEvent>();
    e->type = key_down ? EventType::KeyDown : EventType::KeyUp;
    e->key_code = key_code;
    return e;
  }
  EventRef create_mouse_event(const EventSource*, EventType type, Point position,
                              std::uint32_t button) override {
    auto e = std::make_unique<LinuxEvent>();
    e->type = type;
    e->position = position;
    e->button = button;
    return e;
  }
  EventRef create_scroll_wheel_event(const EventSource*, ScrollUnit, std::uint32_t wheel_count,
                                     std::int32_t wheel1, std::int32_t wheel2,
                                     std::int32_t wheel3) override {
    auto e = std::make_unique<LinuxEvent>();
    e->type = EventType::ScrollWheel;
    const std::int32_t given[3] = {wheel1, wheel2, wheel3};
    // Bounded by both the count and the array: a count of 2 with wheels -3, 5, 9 stores -3, 5, 0,
    // and a count of 7 still stops after three.
    for (std::uint32_t i = 0; i < 3 && i < wheel_count; ++i) e->wheels[i] = given[i];
    return e;
  }
  void post(TapLocation location, Event& event) override {
    // The installed event system can be replaced, so an event may come from another
    // implementation. The pointer form of the cast then gives null, and the event is dropped
    // without a record.
    const auto* e = dynamic_cast<const LinuxEvent*>(&event);
    if (e == nullptr) return;
    // Looked up with find because the event is const here. An event without a mark is logged as 0,
    // just like one marked 0.
    auto mark = e->fields.find(source_user_data_field);
    KVT_TRACE(
        "event not posted (no desktop): tap {} type {} key {} flags {:#x} button {} at ({}, {}) "
        "wheels {} {} {} mark {}",
        static_cast<std::uint32_t>(location), static_cast<std::uint32_t>(e->type), e->key_code,
        e->flags(), e->button, e->position.x, e->position.y, e->wheels[0], e->wheels[1],
        e->wheels[2], mark == e->fields.end() ? 0 : mark->second);
  }
};

}  // namespace

std::shared_ptr<EventSystem> make_native_event_system() {
  return std::make_shared<LinuxEventSystem>();
}

}  // namespace keymote::platform
