#include "platform/macos/service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "kvt_common/log/log.hpp"

namespace libtovarind::platform::macos {

KVT_LOG_TARGET("libtovarind::platform::macos");

std::string current_user_name() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return "unknown";
  std::string name(found->pw_name);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  if (name.empty()) return "unknown";
  return name;
}

void run_service(const IpcServer& serve) {
  KVT_INFO("Username: {}", current_user_name());
  auto served = serve("_service");
  if (!served) KVT_ERROR("Failed to start ipc_service: {}", served.error().message);
}

}  // namespace libtovarind::platform::macos
