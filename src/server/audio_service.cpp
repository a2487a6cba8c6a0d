#include "server/audio_service.hpp"

#include <atomic>

#include "kvt_common/log/log.hpp"

namespace libtovarind::server::audio_service {

KVT_LOG_TARGET("libtovarind::server::audio_service");

namespace {

std::atomic<bool>& restart_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void restart() {
  KVT_INFO("restart the audio service, freezing now...");
  // Read first so that repeated requests do not keep writing a shared cache line.
  if (!restart_flag().load()) restart_flag().store(true, std::memory_order_seq_cst);
}

bool restart_requested() { return restart_flag().load(); }

void clear_restart_flag_for_testing() { restart_flag().store(false); }

}  // namespace libtovarind::server::audio_service
