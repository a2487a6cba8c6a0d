// Per-user directories and file names, all derived from the home directory, the organisation id
// and the application name. Nothing is cached: every call reads the environment and both names.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kvt_common::config {

// A process-wide name behind its readers-writer lock.
struct NameLock {
  std::shared_mutex mutex;
  std::string value;
};

// The lock of `app_name` ("Tovarind" until replaced). For its one writer, the custom client
// configuration at start-up; everybody else reads through `app_name()`.
NameLock& app_name_lock();
std::string app_name();
void set_app_name(std::string name);
// "com.zelwick"; nothing changes it.
std::string org_name();

struct ProjectPaths {
  std::string bundle_id;
  std::string cache_dir;
  std::string config_dir;
};

// Joins two path texts: a "/" between them unless `base` is empty or ends with one; a `part`
// that begins with "/" replaces `base`; an empty `part` adds a trailing "/".
std::string path_join(std::string_view base, std::string_view part);

// $HOME when set and not empty, else the password-database entry of the real user.
std::optional<std::string> home_dir();
std::optional<ProjectPaths> project_dirs(std::string_view organisation, std::string_view application);
// The configuration directory (".../Library/Preferences/<org>.<app>") joined with `name`; empty
// without a home directory.
std::string config_dir_path(std::string_view name);
std::string with_toml_extension(std::string_view path);
// The file of one configuration record: "" main, "2" secondary, "_local", "_hwcodec".
std::string config_file_path(std::string_view suffix);
// "~/Library/Logs/<app>"; not created here.
std::string log_dir();
// "/tmp/<app>/ipc<postfix>"; creates "/tmp/<app>" when missing and sets its mode to 0777.
std::string ipc_socket_path(std::string_view postfix);

}  // namespace kvt_common::config
