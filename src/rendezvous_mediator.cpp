#include "rendezvous_mediator.hpp"

#include <atomic>

#include "kvt_common/log/log.hpp"

namespace libtovarind::rendezvous_mediator {

KVT_LOG_TARGET("libtovarind::rendezvous_mediator");

namespace {

std::array<std::atomic<bool>, 2>& flags() {
  static std::array<std::atomic<bool>, 2> values{false, false};
  return values;
}

}  // namespace

void restart() {
  for (auto& flag : flags()) flag.store(true, std::memory_order_seq_cst);
  KVT_INFO("server restart");
}

std::array<bool, 2> restart_flags() {
  return {flags()[0].load(), flags()[1].load()};
}

void clear_restart_flags_for_testing() {
  for (auto& flag : flags()) flag.store(false);
}

}  // namespace libtovarind::rendezvous_mediator
