#include "common/probes.hpp"

#include <thread>

#include "common/nat_probe.hpp"
#include "ipc/restart_check.hpp"
#include "kvt_common/log.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common::probes");

// The probe threads are not started from here yet: the request handler's tests would reach the
// built-in rendezvous server. The change of mode is still noted.
void restart_probes_on_mode_change(bool was_direct) {
  const bool is_direct = ipc::is_direct_transport();
  if (is_direct == was_direct) return;
  KVT_DEBUG("transport mode changed from {} to {}", was_direct ? "direct" : "proxy/websocket",
            is_direct ? "direct" : "proxy/websocket");
}

void spawn_probe_threads() {
  // std::thread throws std::system_error when no thread can be made; that ends the caller.
  std::thread(nat_probe_thread).detach();
}

}  // namespace libtovarind::common
