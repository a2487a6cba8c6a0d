#include "kvt_common/config/config_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config_toml.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/platform/file_sync.hpp"
#include "kvt_common/result.hpp"
#include "kvt_common/utf8.hpp"

namespace kvt_common::config {

KVT_LOG_TARGET("kvt_common::config");

namespace {

// The number is kept beside the text because load_config_file recognises a missing file by its
// code.
ConfigFileError os_error(ConfigFileErrorKind kind, int code) {
  return ConfigFileError{kind, std::strerror(code), code};
}

// Parent directory of a file path; none for the empty path and for a root.
std::optional<std::string> parent_directory(std::string_view path) {
  // Trailing slashes do not count: "/a/b/" gives "/a", "/a" gives "/", and "//" gives none.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();  // relative name: the current dir
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

// mkdir -p with mode 0777 (the umask applies); a directory made meanwhile by another process
// is fine.
int create_directories(const std::string& dir) {
  // The empty string stands for the current directory, which needs no creation.
  if (dir.empty()) return 0;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. Anything else of that name
  // is an error.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Parents are made first. The recursion ends at the first ancestor that exists, so for "/a/b/c"
  // with "/a" present only "/a/b" and then "/a/b/c" are made.
  if (auto parent = parent_directory(dir)) {
    if (int rc = create_directories(*parent); rc != 0) return rc;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Converted by hand, since the standard library does not print 128-bit integers. Digits come out
// lowest first and are put in at the front; zero needs its own case because the loop would give an
// empty string.
std::string u128_to_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// A clock set before the epoch gives no stamp, and write_config_file then falls back to its
// attempt number.
std::optional<unsigned __int128> system_stamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return std::nullopt;
  return static_cast<unsigned __int128>(ns);
}

std::mutex& stamp_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
detail::StampSource& stamp_source() {
  static detail::StampSource& source = *new detail::StampSource;
  return source;
}

// A source that has been set replaces the system clock. It runs with the mutex held, so it must
// not call set_stamp_source itself.
std::optional<unsigned __int128> next_stamp() {
  std::lock_guard lock(stamp_mutex());
  if (stamp_source()) return stamp_source()();
  return system_stamp();
}

}  // namespace

// Only the bad-directory message includes the detail text; for the other kinds a caller must read
// that field itself.
std::string ConfigFileError::message() const {
  switch (kind) {
    case ConfigFileErrorKind::BadTomlData: return "Bad TOML data";
    case ConfigFileErrorKind::DirectoryCreationFailed: return "Failed to create directory";
    case ConfigFileErrorKind::GeneralLoadError: return "Failed to load configuration file";
    case ConfigFileErrorKind::BadConfigDirectory: return "Bad configuration directory: " + detail;
    case ConfigFileErrorKind::SerializeTomlError:
      return "Failed to serialize configuration data into TOML";
    case ConfigFileErrorKind::WriteConfigurationFileError: return "Failed to write configuration file";
    case ConfigFileErrorKind::ReadConfigurationFileError: return "Failed to read configuration file";
    case ConfigFileErrorKind::OpenConfigurationFileError: return "Failed to open configuration file";
    case ConfigFileErrorKind::SetPermissionsFileError:
      return "Failed to set configuration file permissions";
  }
  return "Unknown configuration file error";
}

// Boost finds this function by its name and argument type when value() is called on a result that
// holds an error, so the signature must stay as it is.
void throw_exception_from_error(const ConfigFileError& e, const boost::source_location& loc) {
  kvt_common::fatal(fmt::format("called value() on an error result at {}:{}: {}", loc.file_name(),
                                loc.line(), e.message()));
}

namespace detail {

// Each thread draws its number once, at its first call. Relaxed order is enough because only
// uniqueness matters and no other data depends on the counter.
std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void set_stamp_source(StampSource source) {
  std::lock_guard lock(stamp_mutex());
  stamp_source() = std::move(source);
}

// For "/etc/app/x.toml" with process 12, thread 1 and stamp 99 the result is
// "/etc/app/x.12_ThreadId(1)_99". Process and thread in the name keep parallel writers apart, and
// staying in the same directory lets the final rename work within one file system.
std::string temporary_path(std::string_view path, std::string_view stamp) {
  std::string ext = fmt::format("{}_ThreadId({})_{}", ::getpid(), current_thread_number(), stamp);
  // Replace the extension of the last component (a leading dot does not start one).
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = p.substr(name_start);
  auto dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  return std::string(p.substr(0, name_start)) + std::string(stem) + "." + ext;
}

}  // namespace detail

ConfigFileResult<void> write_config_file(const std::string& path, const TomlWriter& writer) {
  auto parent = parent_directory(path);
  if (!parent)
    return ConfigFileError{ConfigFileErrorKind::BadConfigDirectory,
                           utf8::debug_quoted(path) + " is a root or prefix", 0};
  if (int rc = create_directories(*parent); rc != 0)
    return os_error(ConfigFileErrorKind::DirectoryCreationFailed, rc);

  std::optional<std::string> text = writer ? writer() : std::nullopt;
  if (!text) return ConfigFileError{ConfigFileErrorKind::SerializeTomlError, "", 0};

  // A fresh name per attempt; the first one nothing occupies is used.
  std::string tmp;
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto stamp = next_stamp();
    tmp = detail::temporary_path(path, stamp ? u128_to_decimal(*stamp) : std::to_string(attempt));
    struct stat st {};
    if (::stat(tmp.c_str(), &st) != 0) break;
  }

  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(ConfigFileErrorKind::OpenConfigurationFileError, errno);

  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return os_error(ConfigFileErrorKind::SetPermissionsFileError, err);
  }

  const char* data = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err == 0)
        return ConfigFileError{ConfigFileErrorKind::WriteConfigurationFileError,
                               "failed to write whole buffer", 0};
      return os_error(ConfigFileErrorKind::WriteConfigurationFileError, err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The new text must be on the device before the name points at it: after a power cut the
  // rename alone may survive and leave an empty or partial file under the real name.
  if (int err = platform::sync_to_storage(fd); err != 0) {
    ::close(fd);
    return os_error(ConfigFileErrorKind::WriteConfigurationFileError, err);
  }
  ::close(fd);

  // Opened before the rename, so that a shortage of descriptors fails the store while the old
  // file is still in place.
  int dir_fd;
  do {
    dir_fd = ::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return os_error(ConfigFileErrorKind::OpenConfigurationFileError, errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(dir_fd);
    return os_error(ConfigFileErrorKind::WriteConfigurationFileError, err);
  }
  // The rename itself lives in the directory; until the directory is flushed a power cut may
  // bring the old name back. File systems that cannot flush a directory say EINVAL.
  int err = platform::sync_to_storage(dir_fd);
  ::close(dir_fd);
  if (err != 0 && err != EINVAL) return os_error(ConfigFileErrorKind::WriteConfigurationFileError, err);
  return {};
}


// --- Reading ------------------------------------------------------------------------------------

namespace {

ConfigFileError unreadable(ConfigFileErrorKind kind, std::string detail, int code) {
  ConfigFileError e{kind, std::move(detail), code};
  e.unreadable = true;
  return e;
}

// The whole text of the regular file `path`, at most `max_config_file_size` bytes.
ConfigFileResult<std::string> read_regular_file(const std::string& path) {
  // Without blocking: opening a FIFO for reading would wait for a writer, and the caller may be
  // the one thread that answers every client.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ConfigFileError e = os_error(ConfigFileErrorKind::GeneralLoadError, errno);
    e.unreadable = e.os_code != ENOENT;
    return e;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return unreadable(ConfigFileErrorKind::ReadConfigurationFileError, std::strerror(errno), errno);
  // A device (a link to /dev/zero), a FIFO or a directory has no end to read to, or none here.
  if (!S_ISREG(st.st_mode))
    return unreadable(ConfigFileErrorKind::ReadConfigurationFileError, "not a regular file", 0);
  const auto too_large = [] {
    return unreadable(ConfigFileErrorKind::ReadConfigurationFileError,
                      "larger than the configuration file limit", EFBIG);
  };
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_config_file_size)
    return too_large();

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return unreadable(ConfigFileErrorKind::ReadConfigurationFileError, std::strerror(errno),
                        errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max_config_file_size) return too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ConfigFileResult<void> read_config_file(const std::string& path, const TomlLayout& layout,
                                        const TableReader& reader) {
  auto read = read_regular_file(path);
  if (!read) return read.error();
  const std::string& text = *read;

  if (!utf8::is_valid(text))
    return ConfigFileError{ConfigFileErrorKind::ReadConfigurationFileError,
                           "stream did not contain valid UTF-8", 0};
  std::string_view doc = text;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (doc.starts_with(bom)) doc.remove_prefix(bom.size());
  // The TOML parser would drop a second mark on its own; only one belongs to the encoding,
  // another is a stray character that makes the document invalid.
  if (doc.starts_with(bom))
    return ConfigFileError{ConfigFileErrorKind::BadTomlData, "stray byte-order mark", 0};

  std::string why;
  const std::optional<std::string> prepared = prepare_toml(doc, layout, why);
  if (!prepared) return ConfigFileError{ConfigFileErrorKind::BadTomlData, why, 0};
  toml::table table;
  try {
    table = toml::parse(*prepared, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return ConfigFileError{ConfigFileErrorKind::BadTomlData, std::string(e.description()), 0};
  }
  if (!reader(table, why)) return ConfigFileError{ConfigFileErrorKind::BadTomlData, why, 0};
  return {};
}

ConfigFileResult<bool> load_config_file(std::string_view suffix, const TomlLayout& layout,
                                        const TableReader& reader) {
  std::string path = config_file_path(suffix);
  auto result = read_config_file(path, layout, reader);
  if (result) return true;
  const ConfigFileError& e = result.error();
  if (!(e.kind == ConfigFileErrorKind::GeneralLoadError && e.os_code == ENOENT))
    KVT_ERROR("Failed to load config '{}': {}", path, e.message());
  if (e.unreadable) return e;
  return false;
}

// --- Files whose records could not read them ----------------------------------------------------

namespace {

struct HeldFiles {
  std::mutex mutex;
  std::map<std::string, ConfigFileError> files;  // path -> the read that failed
};

HeldFiles& held_files() {
  static HeldFiles& held = *new HeldFiles;
  return held;
}

std::optional<ConfigFileError> held_error(const std::string& path) {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  auto it = held.files.find(path);
  if (it == held.files.end()) return std::nullopt;
  return it->second;
}

}  // namespace

namespace detail {

void hold_file(const std::string& path, std::optional<ConfigFileError> why) {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  if (why)
    held.files.insert_or_assign(path, std::move(*why));
  else
    held.files.erase(path);
}

void release_held_files() {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  held.files.clear();
}

}  // namespace detail

void store_config_file(std::string_view suffix, const TomlWriter& writer) {
  const std::string path = config_file_path(suffix);
  // A record that could not read its file holds defaults: they must not replace the file.
  std::optional<ConfigFileError> held = held_error(path);
  auto result = held ? ConfigFileResult<void>(*held) : write_config_file(path, writer);
  if (!result) KVT_ERROR("Failed to store {} config: {}", suffix, result.error().message());
}

}  // namespace kvt_common::config
