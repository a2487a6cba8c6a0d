#include "kvt_common/platform/machine_uuid.hpp"

#include <cctype>
#include <mutex>

namespace kvt_common::platform {

namespace {

struct UuidState {
  std::mutex mutex;
  MachineUuidSource source;
  std::optional<std::string> value;
};

UuidState& state() {
  static UuidState& s = *new UuidState;
  return s;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    auto end = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      // The last equals sign splits key from value; trimming then drops blanks and quotes, so a
      // line ending in = "AB-1" gives AB-1.
      auto eq = line.rfind('=');
      std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
      return std::string(trim(value, " \t\r\n\v\f\""));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> machine_id_as_uuid(std::string_view machine_id) {
  std::string_view id = trim(machine_id, " \t\r\n");
  if (id.size() != 32) return std::nullopt;
  std::string u;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Only the 8-4-4-4-12 grouping is added: the slices start at 0, 8, 12, 16 and 20, which uses up
  // the 32 digits.
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) +
         "-" + u.substr(20, 12);
}

std::optional<std::string> machine_uuid() {
  UuidState& s = state();
  std::lock_guard lock(s.mutex);
  // Only a UUID found is kept. A read that finds none is tried again at the next use: it may
  // have failed for a moment (descriptors running short, say), and a kept failure would turn
  // secret encryption to the other key material for the life of the process.
  if (!s.value) s.value = s.source ? s.source() : read_machine_uuid();
  return s.value;
}

MachineUuidSource set_machine_uuid_source(MachineUuidSource source) {
  UuidState& s = state();
  std::lock_guard lock(s.mutex);
  std::swap(s.source, source);
  s.value.reset();
  return source;
}

}  // namespace kvt_common::platform
