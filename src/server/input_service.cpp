#include "server/input_service.hpp"

#include <atomic>

namespace libtovarind::server::input_service {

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

void fix_key_down_timeout_at_exit() {
  // No key is ever recorded as pressed in this program: nothing to release.
}

}  // namespace libtovarind::server::input_service
