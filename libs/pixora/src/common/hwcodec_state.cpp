// The process-wide record and its "was set" flag. Each has a lock of its own and no operation
// holds both: the writer stores the record before raising the flag, readers look at the flag
// first, so a reader that sees the flag always finds a record.
#include "hwcodec_state.hpp"

#include <mutex>

#include "pixora/common/hwcodec_store.hpp"

namespace pixora::common::hwcodec {

namespace {

struct StoredConfig {
  std::mutex mutex;
  std::optional<HwCodecConfig> config;
};

struct SetFlag {
  std::mutex mutex;
  bool value = false;
};

StoredConfig& stored_config() {
  static StoredConfig& instance = *new StoredConfig;
  return instance;
}

SetFlag& set_flag() {
  static SetFlag& instance = *new SetFlag;
  return instance;
}

}  // namespace

namespace detail {

void remember_config(HwCodecConfig config) {
  {
    StoredConfig& stored = stored_config();
    std::lock_guard lock(stored.mutex);
    stored.config = std::move(config);
  }
  SetFlag& flag = set_flag();
  std::lock_guard lock(flag.mutex);
  flag.value = true;
}

}  // namespace detail

bool config_was_set() {
  SetFlag& flag = set_flag();
  std::lock_guard lock(flag.mutex);
  return flag.value;
}

std::optional<HwCodecConfig> get_config() {
  if (!config_was_set()) return std::nullopt;
  StoredConfig& stored = stored_config();
  std::lock_guard lock(stored.mutex);
  return stored.config;
}

void forget_config_for_testing() {
  {
    SetFlag& flag = set_flag();
    std::lock_guard lock(flag.mutex);
    flag.value = false;
  }
  StoredConfig& stored = stored_config();
  std::lock_guard lock(stored.mutex);
  stored.config.reset();
}

std::optional<std::string> get_config_json() {
  if (auto config = get_config()) return hwcodec_config_to_json(*config);
  return std::nullopt;
}

}  // namespace pixora::common::hwcodec
