#include "kvt_common/paths.hpp"

#include "kvt_common/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvt_common::config {

namespace {

NameLock& org_name_lock() {
  static NameLock& lock = *new NameLock{{}, "com.zelwick"};
  return lock;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Parent of a path text, none for the empty path or a root.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// Mode 0777 for a real directory only. The mode is changed through a descriptor opened without
// following links, so a link put in the directory's place after a check cannot redirect it.
void restore_directory_mode(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    while (::fchmod(fd, 0777) != 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  if (errno != EACCES) return;  // a link, not a directory, or gone
  // A directory we may not read (its mode was narrowed): an open descriptor is out of reach,
  // so check it is still a directory and change the mode by name.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    while (::chmod(dir.c_str(), 0777) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

NameLock& app_name_lock() {
  // Never destroyed: detached threads (the key-pair store, the probes) may still use it while
  // the process exits and runs its static destructors.
  static NameLock& lock = *new NameLock{{}, "Tovarind"};
  return lock;
}

std::string app_name() {
  auto& l = app_name_lock();
  std::shared_lock lock(l.mutex);
  return l.value;
}

void set_app_name(std::string name) {
  auto& l = app_name_lock();
  std::unique_lock lock(l.mutex);
  l.value = std::move(name);
}

std::string org_name() {
  auto& l = org_name_lock();
  std::shared_lock lock(l.mutex);
  return l.value;
}

std::string path_join(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(part);
  return out;
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size < 0 ? 512 : static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<ProjectPaths> project_dirs(std::string_view organisation,
                                         std::string_view application) {
  std::string bundle;
  for (std::string part : {std::string(organisation), std::string(application)}) {
    part = replace_all(std::move(part), " ", "-");
    if (part.empty()) continue;
    if (!bundle.empty()) bundle.push_back('.');
    bundle += part;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  ProjectPaths paths;
  paths.cache_dir = path_join(path_join(*home, "Library/Caches"), bundle);
  paths.config_dir = path_join(path_join(*home, "Library/Application Support"), bundle);
  paths.bundle_id = std::move(bundle);
  return paths;
}

std::string config_dir_path(std::string_view name) {
  std::string org = org_name();
  auto& l = app_name_lock();
  std::shared_lock lock(l.mutex);
  auto dirs = project_dirs(org, l.value);
  if (!dirs) return std::string();
  std::string dir = std::move(dirs->config_dir);
  if (utf8::is_valid(dir)) dir = replace_all(std::move(dir), "Application Support", "Preferences");
  return path_join(dir, name);
}

std::string with_toml_extension(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(path);
  // Setting an extension cuts the name after its stem and appends "." and the new extension;
  // with the old extension kept in front, that always amounts to appending ".toml".
  std::string out(trimmed);
  out += ".toml";
  return out;
}

std::string config_file_path(std::string_view suffix) {
  std::string name = app_name();
  name += suffix;
  return with_toml_extension(config_dir_path(name));
}

std::string log_dir() {
  if (auto home = home_dir()) return path_join(*home, "Library/Logs/" + app_name());
  auto parent = parent_of(config_dir_path(""));
  if (!parent || parent->empty()) return std::string();
  return path_join(*parent, "log");
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string name = app_name();
  std::string dir = "/tmp/" + name;
  // An empty application name would make the directory "/tmp/" itself, "." would be /tmp and
  // ".." the root: those are left alone, as is any name that reaches into another directory.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
    ::mkdir(dir.c_str(), 0777);
    restore_directory_mode(dir);
  }
  std::string path = path_join(dir, "ipc" + std::string(postfix));
  if (!utf8::is_valid(path)) return std::string();
  return path;
}

}  // namespace kvt_common::config
