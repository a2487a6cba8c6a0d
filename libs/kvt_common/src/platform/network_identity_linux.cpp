/*
 * Gives the six-byte hardware addresses of the Linux interfaces and a host name checked to be
 * UTF-8, with replaceable sources for both. A lookup takes its source from the shared state under
 * the mutex, then calls it unlocked, or asks the system if the source is empty. The setters change
 * that state under the same mutex.
 */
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

namespace kvt_common::platform {

namespace {

struct Sources {
  std::mutex mutex;
  HardwareAddressSource addresses;
  HostNameSource host;
};

Sources& sources() {
  static Sources s;
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte decides the length. 0x80 to 0xC1 and 0xF5 upwards get 0 and are refused: they
    // are continuation bytes, overlong leads or leads past U+10FFFF.
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // The second byte settles what the lead cannot: below A0 after E0 is an overlong form, and
    // above 9F after ED is a surrogate, so ED A0 80 (U+D800) is refused.
    if (len == 3 && ((c == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ||
                     (c == 0xED && static_cast<unsigned char>(s[i + 1]) > 0x9F)))
      return false;
    // The same for four bytes: F0 80 is overlong, and F4 90 80 80 would be U+110000, one past the
    // last code point.
    if (len == 4 && ((c == 0xF0 && static_cast<unsigned char>(s[i + 1]) < 0x90) ||
                     (c == 0xF4 && static_cast<unsigned char>(s[i + 1]) > 0x8F)))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::vector<HardwareAddress>> system_hardware_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<HardwareAddress> out;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    // Link-layer addresses of another length are passed over.
    if (ll->sll_halen != 6) continue;
    HardwareAddress a;
    std::copy_n(ll->sll_addr, a.size(), a.begin());
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

kvt_common::Result<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return kvt_common::Error::from_errno(errno);
  std::string name(buf, ::strnlen(buf, sizeof buf));
  if (!valid_utf8(name)) return kvt_common::Error::invalid_data("Hostname not valid UTF-8");
  return name;
}

}  // namespace

std::optional<std::vector<HardwareAddress>> hardware_addresses() {
  HardwareAddressSource source;
  {
    std::lock_guard lock(sources().mutex);
    // Copied so that a slow source does not hold up the setters.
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

void set_hardware_address_source(HardwareAddressSource source) {
  std::lock_guard lock(sources().mutex);
  sources().addresses = std::move(source);
}

void set_host_name_source(HostNameSource source) {
  std::lock_guard lock(sources().mutex);
  sources().host = std::move(source);
}

}  // namespace kvt_common::platform
