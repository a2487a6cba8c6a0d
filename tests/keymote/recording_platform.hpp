// Recording doubles of the input library's platform layer: an event system that keeps every
// event it builds and posts, and keyboard layouts given as tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keymote/platform/events.hpp"
#include "keymote/platform/keyboard_layout.hpp"

namespace kvt_test {

namespace kp = keymote::platform;

// What an event held when it was posted.
struct EventValues {
  kp::EventType type = kp::EventType::Null;
  std::uint16_t key_code = 0;
  kp::EventFlags flags = 0;
  std::optional<std::int64_t> user_data;  // field 42
  kp::Point position;
  std::uint32_t button = 0;
  kp::ScrollUnit unit = kp::ScrollUnit::Pixel;
  std::uint32_t wheel_count = 0;
  std::int32_t wheels[3] = {0, 0, 0};
  std::optional<kp::SourceState> source_state;  // of the source it was made from
  kp::TapLocation tap = kp::TapLocation::Hid;    // where it was posted
};

class RecordingEventSystem : public kp::EventSystem {
 public:
  // Flags a new event carries: every modifier bit, the non-coalesced bit and a low bit, so that
  // masks show.
  static constexpr kp::EventFlags kCreatedFlags = 0xFF0101;

  class Source : public kp::EventSource {
   public:
    explicit Source(kp::SourceState s) : state(s) {}
    kp::SourceState state;
  };

  class RecordedEvent : public kp::Event {
   public:
    kp::EventFlags flags() const override { return values.flags; }
    void set_flags(kp::EventFlags f) override { values.flags = f; }
    void set_integer_field(std::uint32_t field, std::int64_t v) override {
      if (field == kp::source_user_data_field) values.user_data = v;
    }
    kp::Point location() const override { return values.position; }
    EventValues values;
  };

  // Settings a test may change before use.
  kp::Point pointer{0, 0};
  bool fail_sources = false;
  bool fail_events = false;
  std::function<void(const EventValues&)> on_post;

  kp::EventSourceRef create_source(kp::SourceState state) override {
    std::lock_guard lock(mutex_);
    ++sources_created_;
    if (fail_sources) return nullptr;
    return std::make_shared<Source>(state);
  }
  kp::EventRef create_event(const kp::EventSource* source) override {
    auto e = make(source);
    if (e) e->values.position = pointer;
    return e;
  }
  kp::EventRef create_keyboard_event(const kp::EventSource* source, std::uint16_t code,
                                     bool down) override {
    auto e = make(source);
    if (e) {
      e->values.type = down ? kp::EventType::KeyDown : kp::EventType::KeyUp;
      e->values.key_code = code;
    }
    return e;
  }
  kp::EventRef create_mouse_event(const kp::EventSource* source, kp::EventType type,
                                  kp::Point position, std::uint32_t button) override {
    auto e = make(source);
    if (e) {
      e->values.type = type;
      e->values.position = position;
      e->values.button = button;
    }
    return e;
  }
  kp::EventRef create_scroll_wheel_event(const kp::EventSource* source, kp::ScrollUnit unit,
                                         std::uint32_t count, std::int32_t w1, std::int32_t w2,
                                         std::int32_t w3) override {
    auto e = make(source);
    if (e) {
      e->values.type = kp::EventType::ScrollWheel;
      e->values.unit = unit;
      e->values.wheel_count = count;
      e->values.wheels[0] = w1;
      e->values.wheels[1] = w2;
      e->values.wheels[2] = w3;
    }
    return e;
  }
  void post(kp::TapLocation tap, kp::Event& event) override {
    EventValues v = dynamic_cast<RecordedEvent&>(event).values;
    v.tap = tap;
    std::function<void(const EventValues&)> hook;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(v);
      hook = on_post;
    }
    if (hook) hook(v);
  }

  // Forgets what was built and posted.
  void clear() {
    std::lock_guard lock(mutex_);
    posted_.clear();
    events_created_ = 0;
    sources_created_ = 0;
  }

  std::vector<EventValues> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  int events_created() const {
    std::lock_guard lock(mutex_);
    return events_created_;
  }
  int sources_created() const {
    std::lock_guard lock(mutex_);
    return sources_created_;
  }

 private:
  std::unique_ptr<RecordedEvent> make(const kp::EventSource* source) {
    std::lock_guard lock(mutex_);
    ++events_created_;
    if (fail_events) return nullptr;
    auto e = std::make_unique<RecordedEvent>();
    e->values.flags = kCreatedFlags;
    if (const auto* s = dynamic_cast<const Source*>(source)) e->values.source_state = s->state;
    return e;
  }

  mutable std::mutex mutex_;
  std::vector<EventValues> posted_;
  int events_created_ = 0;
  int sources_created_ = 0;
};

// A layout given as a table of virtual key code -> UTF-16 text; codes not in it give nothing.
class TableLayout : public kp::KeyboardLayout {
 public:
  TableLayout(std::optional<std::string> id, std::map<std::uint16_t, std::u16string> keys)
      : id_(std::move(id)), keys_(std::move(keys)) {}
  std::optional<std::string> input_source_id() const override { return id_; }
  std::optional<std::u16string> translate(std::uint16_t code,
                                          kp::DeadKeyState&) const override {
    ++translations;
    auto it = keys_.find(code);
    return it == keys_.end() ? std::u16string() : it->second;
  }
  mutable int translations = 0;

 private:
  std::optional<std::string> id_;
  std::map<std::uint16_t, std::u16string> keys_;
};

// Hands out whatever layout the test set last (null: none readable).
class SwitchableLayouts : public kp::KeyboardLayouts {
 public:
  std::shared_ptr<const kp::KeyboardLayout> current() override {
    std::lock_guard lock(mutex_);
    return layout_;
  }
  void set(std::shared_ptr<const kp::KeyboardLayout> layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const kp::KeyboardLayout> layout_;
};

}  // namespace kvt_test
