// Hooks into a privacy-mode implementation: the process-wide current implementation, a registry
// of implementation creators by key, turning privacy mode off and switching implementations.
//
// This service ships no implementation, so the registry stays empty unless a caller registers
// one: there is never a current implementation, switching finds no creator and turning off finds
// nothing to turn off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kvt_common/result.hpp"
#include "privacy_mode_state.hpp"

namespace libtovarind::privacy_mode {

// One privacy-mode implementation. Owned by the current-implementation slot and released when it
// is replaced.
class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  virtual kvt_common::Result<void> turn_off_privacy(std::int32_t conn_id, PrivacyModeState state) = 0;
  virtual std::string impl_key() const = 0;
};

// Builds a new implementation for the key it is given.
using PrivacyModeCreator = std::function<std::unique_ptr<PrivacyModeImpl>(const std::string& key)>;

// Adds or replaces the creator for `key`. Nothing in this service calls it; it is the seam through
// which an implementation would be offered.
void register_creator(std::string key, PrivacyModeCreator creator);

// The key whose creator, if registered, provides the implementation in place at first use: the
// empty text.
std::string default_privacy_mode_key();

// With a current implementation: its turn-off result; without one: none.
std::optional<kvt_common::Result<void>> turn_off(std::int32_t conn_id, PrivacyModeState state);

// Replaces the current implementation with a new one made by the creator for `key`, unless the
// current one already has that key or no creator is registered for it. The replaced one is
// released without being turned off.
void switch_impl(const std::string& key);

// Drops the creators and the current implementation, so that the next use starts as the first
// use in a new process does. For tests; the service never calls it.
void forget_for_testing();

}  // namespace libtovarind::privacy_mode
