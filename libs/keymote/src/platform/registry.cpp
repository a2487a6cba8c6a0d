// Which implementation of each seam the process uses: the machine's own unless a test installed
// another.
#include <mutex>

#include "keymote/platform/events.hpp"
#include "keymote/platform/keyboard_layout.hpp"

namespace keymote::platform {

namespace {

template <typename T>
class Installed {
 public:
  using Factory = std::shared_ptr<T> (*)();
  explicit Installed(Factory native) : native_(native) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = native_();
    return value_;
  }
  std::shared_ptr<T> set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  Factory native_;
  std::mutex mutex_;
  std::shared_ptr<T> value_;
};

Installed<EventSystem>& installed_events() {
  static Installed<EventSystem> events(&make_native_event_system);
  return events;
}

Installed<KeyboardLayouts>& installed_layouts() {
  static Installed<KeyboardLayouts> layouts(&make_native_keyboard_layouts);
  return layouts;
}

}  // namespace

std::shared_ptr<EventSystem> event_system() { return installed_events().get(); }
std::shared_ptr<EventSystem> set_event_system(std::shared_ptr<EventSystem> system) {
  return installed_events().set(std::move(system));
}

std::shared_ptr<KeyboardLayouts> keyboard_layouts() { return installed_layouts().get(); }
void set_keyboard_layouts(std::shared_ptr<KeyboardLayouts> layouts) {
  installed_layouts().set(std::move(layouts));
}

}  // namespace keymote::platform
