#include "common/probes.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/ipv6_detection.hpp"
#include "common/nat_probe.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"

namespace libtovarind::common {

KVT_LOG_TARGET("libtovarind::common");

namespace {

struct StarterSlot {
  std::mutex mutex;
  ProbeStarter starter;
};

StarterSlot& starter_slot() {
  static StarterSlot slot;
  return slot;
}

}  // namespace

void restart_probes_on_mode_change(bool was_direct) {
  // Direct before and proxy/WebSocket now, or the other way round.
  if (kvt_common::config::is_direct_transport() == was_direct) return;
  ProbeStarter starter;
  {
    auto& slot = starter_slot();
    std::lock_guard lock(slot.mutex);
    starter = slot.starter;
  }
  if (starter)
    starter();
  else
    spawn_probe_threads();
}

void spawn_probe_threads() {
  // Out of threads is no reason to stop serving: the probe is skipped this time, and the next
  // change of mode tries again. The caller is a request's transport check, which ends in a
  // destructor, so nothing may escape from here.
  try {
    std::thread(static_cast<void (*)()>(ipv6_check_thread)).detach();
  } catch (const std::system_error& e) {
    KVT_ERROR("Failed to start the public IPv6 detection: {}", e.what());
  }
  try {
    std::thread(nat_probe_thread).detach();
  } catch (const std::system_error& e) {
    KVT_ERROR("Failed to start the NAT type probe: {}", e.what());
  }
}

ProbeStarter set_probe_starter(ProbeStarter starter) {
  auto& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.starter, starter);
  return starter;
}

}  // namespace libtovarind::common
