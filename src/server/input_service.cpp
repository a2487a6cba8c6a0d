#include "server/input_service.hpp"

namespace libtovarind::server::input_service {

void fix_key_down_timeout_at_exit() {
  // No key is ever recorded as pressed in this program: nothing to release.
}

}  // namespace libtovarind::server::input_service
