#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kvt_common/platform/network_identity.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::platform {

namespace {

struct Sources {
  std::mutex mutex;
  HardwareAddressSource addresses;
  HostNameSource host;
};

Sources& sources() {
  // Allocated and never destroyed, so threads still running during static destruction can go on
  // using the mutex and the sources.
  static Sources& s = *new Sources;
  return s;
}

std::optional<std::vector<HardwareAddress>> system_hardware_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<HardwareAddress> out;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    HardwareAddress a;
    std::copy_n(ll->sll_addr, a.size(), a.begin());
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

kvt_common::Result<std::string> system_host_name() {
  // gethostname is told of 255 bytes only, so the last one stays zero and a name cut short still
  // ends inside the buffer.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return kvt_common::Error::from_errno(errno);
  std::string name(buf, ::strnlen(buf, sizeof buf));
  if (!kvt_common::utf8::is_valid(name)) return kvt_common::Error::invalid_data("Hostname not valid UTF-8");
  return name;
}

}  // namespace

std::optional<std::vector<HardwareAddress>> hardware_addresses() {
  HardwareAddressSource source;
  {
    std::lock_guard lock(sources().mutex);
    // Copied so that the source runs unlocked and may itself call a setter without deadlock.
    source = sources().addresses;
  }
  return source ? source() : system_hardware_addresses();
}

kvt_common::Result<std::string> host_name() {
  HostNameSource source;
  {
    std::lock_guard lock(sources().mutex);
    source = sources().host;
  }
  return source ? source() : system_host_name();
}

HardwareAddressSource set_hardware_address_source(HardwareAddressSource source) {
  std::lock_guard lock(sources().mutex);
  std::swap(sources().addresses, source);
  return source;
}

HostNameSource set_host_name_source(HostNameSource source) {
  std::lock_guard lock(sources().mutex);
  std::swap(sources().host, source);
  return source;
}

}  // namespace kvt_common::platform
