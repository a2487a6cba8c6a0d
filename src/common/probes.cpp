#include "common/probes.hpp"

#include "kvt_common/config.hpp"
#include "kvt_common/log.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common::probes");

// Not built yet: nothing is measured and the stored rendezvous server stays as it is.
void latency_test_thread() {
  KVT_DEBUG("rendezvous-server latency test requested; the test is not built, nothing measured");
}

// Not built yet: no IPv6 detection and no NAT probe is started. The change of mode is still
// noted, so that it is visible in the log when a probe would have run.
void restart_probes_on_mode_change(bool was_direct) {
  const bool is_direct = kvt_common::config::is_direct_transport();
  if (is_direct == was_direct) return;
  KVT_DEBUG("transport mode changed from {} to {}; the NAT probe is not built, nothing restarted",
            was_direct ? "direct" : "proxy/websocket", is_direct ? "direct" : "proxy/websocket");
}

}  // namespace libtovarind::common
