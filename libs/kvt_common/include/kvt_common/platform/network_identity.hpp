// What identifies this machine on the network: the link-layer (hardware) addresses of its
// interfaces and its host name. On macOS the addresses come from AF_LINK entries of the
// interface list; on Linux from AF_PACKET entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvt_common/result.hpp"

namespace kvt_common::platform {

using HardwareAddress = std::array<std::uint8_t, 6>;

// The six-byte hardware addresses of the network interfaces, in the order of the system's
// interface list (all-zero ones included); none when the list cannot be read.
std::optional<std::vector<HardwareAddress>> hardware_addresses();
// The system host name (at most 255 bytes); an error when the call fails or the name is not
// valid UTF-8 ("Hostname not valid UTF-8").
kvt_common::Result<std::string> host_name();

// Replace the sources (tests); an empty function restores the system's. Each returns the one it
// replaced, so that a test can put it back.
using HardwareAddressSource = std::function<std::optional<std::vector<HardwareAddress>>()>;
HardwareAddressSource set_hardware_address_source(HardwareAddressSource source);
using HostNameSource = std::function<kvt_common::Result<std::string>()>;
HostNameSource set_host_name_source(HostNameSource source);

}  // namespace kvt_common::platform
