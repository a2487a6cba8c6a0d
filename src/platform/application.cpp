#include "platform/application.hpp"

#include <mutex>

namespace libtovarind::platform {

namespace {

struct QuitHandler {
  std::mutex mutex;
  std::function<void()> handler;
};

QuitHandler& quit_handler() {
  static QuitHandler h;
  return h;
}

}  // namespace

void quit_application() {
  std::function<void()> handler;
  {
    auto& h = quit_handler();
    std::lock_guard lock(h.mutex);
    handler = h.handler;
  }
  if (handler) handler();
}

void set_quit_application_handler(std::function<void()> handler) {
  auto& h = quit_handler();
  std::lock_guard lock(h.mutex);
  h.handler = std::move(handler);
}

}  // namespace libtovarind::platform
