// Process-wide seams and environment variables replaced for one scope: each guard installs its
// replacement and puts back what was there before it, so that a test leaves the process as it
// found it whatever order the tests of one program run in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/probes.hpp"
#include "keymote/platform/events.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/platform/machine_uuid.hpp"
#include "kvt_common/platform/network_identity.hpp"

namespace kvt_test {

// `set` installs a value and returns the one it replaced.
template <typename Value, Value (*set)(Value)>
class Scoped {
 public:
  explicit Scoped(Value replacement) : previous_(set(std::move(replacement))) {}
  ~Scoped() { set(std::move(previous_)); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  // Another replacement within the same scope; the value from before the guard still comes back.
  void replace(Value replacement) { set(std::move(replacement)); }

 private:
  Value previous_;
};

using ScopedHardwareAddressSource =
    Scoped<kvt_common::platform::HardwareAddressSource,
           &kvt_common::platform::set_hardware_address_source>;
using ScopedHostNameSource =
    Scoped<kvt_common::platform::HostNameSource, &kvt_common::platform::set_host_name_source>;
using ScopedMachineUuidSource =
    Scoped<kvt_common::platform::MachineUuidSource, &kvt_common::platform::set_machine_uuid_source>;
using ScopedNowMs =
    Scoped<std::function<std::int64_t()>, &kvt_common::config::detail::set_now_ms_source>;
using ScopedEventSystem = Scoped<std::shared_ptr<keymote::platform::EventSystem>,
                                 &keymote::platform::set_event_system>;
using ScopedProbeStarter =
    Scoped<libtovarind::common::ProbeStarter, &libtovarind::common::set_probe_starter>;

// The hardware addresses the machine reports, fixed (none: the list cannot be read).
inline kvt_common::platform::HardwareAddressSource hardware_addresses(
    std::optional<std::vector<kvt_common::platform::HardwareAddress>> addresses) {
  return [addresses = std::move(addresses)] { return addresses; };
}

// One interface with the hardware address 00:1c:e0:00:01:02, whose id is 258: an id can be
// made on any machine, also on one whose interfaces have no hardware address.
class PinnedHardwareAddress : public ScopedHardwareAddressSource {
 public:
  using Address = kvt_common::platform::HardwareAddress;
  static constexpr Address address{0x00, 0x1c, 0xe0, 0x00, 0x01, 0x02};
  static constexpr const char* id = "258";
  PinnedHardwareAddress() : ScopedHardwareAddressSource(hardware_addresses(std::vector{address})) {}
};

// An environment variable set (or, with none, removed) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The time zone (TZ) for the scope, in force at once for the C library's local time.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void set(const std::string& zone);

 private:
  // Members end in reverse order: TZ is put back first, then read again.
  struct ReadZoneAtEnd {
    ~ReadZoneAtEnd();
  } read_zone_at_end_;
  ScopedEnv tz_;
};

}  // namespace kvt_test
