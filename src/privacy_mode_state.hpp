// The outcome of switching privacy mode off: what an implementation reports and what the
// message model carries. Kept apart from both, so that neither has to include the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libtovarind::privacy_mode {

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };
inline constexpr std::size_t privacy_mode_state_count = 3;

}  // namespace libtovarind::privacy_mode
