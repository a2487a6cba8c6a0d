// This machine's source of the hardware UUID.
#include <cctype>
#include <fstream>
#include <sstream>

#include "kvt_common/platform/machine_uuid.hpp"

namespace kvt_common::platform {

namespace {

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The DMI form: 36 characters 8-4-4-4-12, returned in upper case.
std::optional<std::string> dmi_uuid(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

}  // namespace

std::optional<std::string> read_machine_uuid() {
  // The firmware's UUID is readable by root only on most systems, and absent in containers; the
  // machine id is world readable and just as stable.
  if (auto dmi = read_small_file("/sys/class/dmi/id/product_uuid"))
    if (auto uuid = dmi_uuid(*dmi)) return uuid;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = read_small_file(path))
      if (auto uuid = machine_id_as_uuid(*id)) return uuid;
  }
  return std::nullopt;
}

}  // namespace kvt_common::platform
