// The log file set of one directory: "<stem>_rCURRENT.log" being written, rotated files named
// after their creation time, and the clean-up that keeps the newest of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kvt_common/log/logging_detail.hpp"
#include "kvt_common/paths.hpp"

namespace kvt_common::logging_detail {

namespace {

// Null selects the system clock. Atomic because threads that log read it through `now` while a
// test may swap it.
std::atomic<ClockFn> clock_fn{nullptr};

constexpr std::string_view current_marker = "_rCURRENT";
constexpr std::string_view extension = ".log";
constexpr std::string_view restart_marker = ".restart-";

std::string join(const std::string& dir, std::string_view name) {
  return config::path_join(dir, name);
}

TimePoint from_timespec(std::int64_t sec, std::int64_t nsec) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

// Flooring keeps times before the epoch in the right second; plain truncation would round them up.
// UTC stands in when the local zone cannot be applied.
std::tm local_tm(TimePoint t) noexcept {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) ::gmtime_r(&secs, &tm);
  return tm;
}

// The names in `dir`; an error when it cannot be listed.
Result<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return Error::from_errno(errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// The number after ".restart-" in `name`, when digits follow it.
std::optional<unsigned long> restart_number(std::string_view name, std::size_t start) {
  std::size_t end = start;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  // At most nine digits are accepted, so `stoul` cannot overflow and the caller can still add one.
  if (end == start || end - start > 9) return std::nullopt;
  return std::stoul(std::string(name.substr(start, end - start)));
}

std::string restart_name(std::string_view base, unsigned long n) {
  // Four-digit padding makes name order equal number order, which the sorts below rely on: 0009
  // comes before 0010. It holds up to 9999.
  return fmt::format("{}{}{:04}{}", base, restart_marker, n, extension);
}

}  // namespace

// Writes to stderr because the log itself is what failed, and swallows its own exceptions since
// callers include noexcept code and catch blocks.
void report_error(std::string_view what) noexcept {
  try {
    fmt::print(stderr, "[logging] {}\n", what);
  } catch (...) {
  }
}

void set_clock_for_testing(ClockFn clock) noexcept { clock_fn.store(clock); }

TimePoint now() noexcept {
  ClockFn fn = clock_fn.load(std::memory_order_relaxed);
  return fn ? fn() : std::chrono::system_clock::now();
}

// Takes the last path component without its final extension: "/opt/app.bin/" gives "app" and
// "a.tar.gz" gives "a.tar". A leading dot is no extension, so ".app" stays whole. No arguments, or
// a path of slashes alone, gives the fallback.
std::string log_file_stem(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(fallback_stem);
  std::string_view path = args.front();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty()) return std::string(fallback_stem);
  const auto dot = file.rfind('.');
  if (file == ".." || dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

std::string current_file_name(std::string_view stem) {
  return fmt::format("{}{}{}", stem, current_marker, extension);
}

std::string rotated_base_name(std::string_view stem, TimePoint created) {
  return fmt::format("{}_r{:%Y-%m-%d_%H-%M-%S}", stem, local_tm(created));
}

// Picks a name that looked free when the directory was listed. It reserves nothing, and an
// unreadable directory counts as empty, so the caller has to rename without replacing.
std::string rotated_file_name(const std::string& dir, std::string_view stem, TimePoint created) {
  const std::string base = rotated_base_name(stem, created);
  const std::string plain = base + std::string(extension);
  const std::string restart_prefix = base + std::string(restart_marker);
  bool plain_exists = false;
  std::vector<std::string> restarts;
  if (auto names = list_names(dir)) {
    for (auto& n : *names) {
      if (n == plain) plain_exists = true;
      else if (n.starts_with(restart_prefix)) restarts.push_back(std::move(n));
    }
  }
  // Restart files alone also rule out the plain name: it would sort before them and make the
  // newest file look like the oldest.
  if (!plain_exists && restarts.empty()) return plain;
  std::sort(restarts.begin(), restarts.end());
  // Walks down from the highest name to the first with a readable number and goes one past it.
  // With 0000 and 0003 present the result is 0004; gaps are not filled.
  for (auto it = restarts.rbegin(); it != restarts.rend(); ++it) {
    if (auto n = restart_number(*it, restart_prefix.size())) return restart_name(base, *n + 1);
  }
  return restart_name(base, 0);
}

// Not every file system records a birth time, so `stx_mask` is checked for what was really filled
// in. The modification time comes next, and the current time when the file cannot be examined at
// all.
TimePoint file_creation_time(const std::string& path) noexcept {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    if (stx.stx_mask & STATX_BTIME) return from_timespec(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    if (stx.stx_mask & STATX_MTIME) return from_timespec(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return now();
}

Result<void> clean_up_rotated_files(const std::string& dir, std::string_view stem, std::size_t keep) {
  auto names = list_names(dir);
  if (!names) return names.error();
  const std::string prefix = fmt::format("{}_r", stem);
  std::vector<std::string> rotated;
  for (auto& n : *names) {
    // The digit required after "_r" keeps "_rCURRENT.log", the file being written, out of the
    // deletion list.
    const bool matches = n.size() >= prefix.size() + 1 + extension.size() && n.starts_with(prefix) &&
                         n[prefix.size()] >= '0' && n[prefix.size()] <= '9' && n.ends_with(extension);
    if (matches) rotated.push_back(std::move(n));
  }
  if (rotated.size() <= keep) return {};
  // Descending name order is newest first, as the timestamp runs from year to second. Within one
  // second ".restart-" sorts above ".log", so with `keep` at 2 and files plain, 0000 and 0001, the
  // plain one, the oldest, is deleted.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  for (std::size_t i = keep; i < rotated.size(); ++i) {
    const std::string path = join(dir, rotated[i]);
    // ENOENT means another process sharing the directory deleted the file first, which is just as
    // good. Other failures end the run and leave the remaining files for a later one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Error e = Error::from_errno(errno);
      e.message = fmt::format("cannot delete '{}': {}", path, e.message);
      return e;
    }
  }
  return {};
}

// ---- Cleaner ----------------------------------------------------------------------------------

Cleaner::Cleaner(std::string dir, std::string stem) : dir_(std::move(dir)), stem_(std::move(stem)) {}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// `std::thread` would also terminate the process.
Cleaner::~Cleaner() { stop(); }

// Does nothing when already running. The new thread blocks on the mutex until `running_` is set.
// Clearing `stopping_` allows a start after a stop.
void Cleaner::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  running_ = true;
}

// With the thread running this only sets a flag, so several requests before it wakes merge into
// one run. Without it the clean-up happens on the caller's thread, outside the lock.
void Cleaner::request() {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      pending_ = true;
      wake_.notify_one();
      return;
    }
  }
  run_once();
}

void Cleaner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !pending_ && !busy_; });
}

// The mutex is released before the join because `loop` needs it to see `stopping_` and to finish a
// run.
void Cleaner::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
}

bool Cleaner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Cleaner::loop() {
  ::pthread_setname_np(::pthread_self(), "log-cleanup");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    // A run asked for before the stop still happens, so nobody waits for it in vain.
    if (!pending_) break;
    // Cleared before the run, not after, so a request arriving while files are being deleted leads
    // to another pass. The lock is dropped meanwhile, so `request` never waits for the disk.
    pending_ = false;
    busy_ = true;
    lock.unlock();
    run_once();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

// Failures are only reported: an exception leaving the thread would end the process, and old log
// files can wait for the next request.
void Cleaner::run_once() noexcept {
  try {
    if (auto r = clean_up_rotated_files(dir_, stem_); !r)
      report_error(fmt::format("Failed to clean up log files in '{}': {}", dir_, r.error().message));
  } catch (...) {
    report_error("Failed to clean up log files");
  }
}

// ---- LogFileSet -------------------------------------------------------------------------------

LogFileSet::LogFileSet(std::string dir, std::string stem)
    : dir_(std::move(dir)), stem_(std::move(stem)), cleaner_(dir_, stem_) {}

LogFileSet::~LogFileSet() {
  cleaner_.stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string LogFileSet::current_path() const { return join(dir_, current_file_name(stem_)); }

// Sets the half-open range [`day_start_`, `next_day_start_`) of the local day holding `created`;
// `write` rotates once a time falls outside it.
void LogFileSet::note_creation(TimePoint created) {
  created_ = created;
  std::tm day = local_tm(created);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  // Lets `mktime` work out daylight saving for each midnight, so a day may last 23 or 25 hours. It
  // also normalises the day added below: 32 January becomes 1 February.
  day.tm_isdst = -1;
  std::tm next = day;
  next.tm_mday += 1;
  const std::time_t start = std::mktime(&day);
  const std::time_t end = std::mktime(&next);
  if (start == -1 || end == -1 || end <= start) {
    day_start_ = created;
    next_day_start_ = created + std::chrono::hours(24);
  } else {
    day_start_ = std::chrono::system_clock::from_time_t(start);
    next_day_start_ = std::chrono::system_clock::from_time_t(end);
  }
}

// Moves the current file to its rotated name without ever replacing a file: a name that turns
// out to be taken (by a racing process, or past ".restart-9999" where name order stops helping)
// moves on to the next number.
Result<void> LogFileSet::rotate_existing(TimePoint created) {
  const std::string from = current_path();
  const std::string base = rotated_base_name(stem_, created);
  std::string name = rotated_file_name(dir_, stem_, created);
  // The plain name is four characters longer than `base`, fewer than the nine of the marker, so it
  // leaves `next` at 0 and a collision leads to "restart-0000". A restart name passes its own
  // number on.
  unsigned long next = 0;
  if (name.size() > base.size() + restart_marker.size())
    next = restart_number(name, base.size() + restart_marker.size()).value_or(0);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const std::string to = join(dir_, name);
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: check first, accept the small race.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) {
        // Makes the fallback look like a refused no-replace rename; `rc` is still non-zero, so the
        // retry below handles both cases.
        errno = EEXIST;
      } else {
        rc = ::rename(from.c_str(), to.c_str());
      }
    }
    if (rc == 0) return {};
    if (errno != EEXIST) {
      Error e = Error::from_errno(errno);
      // Only the message is replaced: `write` still needs `os_code` to recognise ENOENT.
      e.message = fmt::format("Failed to move '{}' to '{}': {}", from, to, e.message);
      return e;
    }
    name = restart_name(base, next++);
  }
  return Error::other(fmt::format("Failed to find a free rotated name for '{}'", from));
}

// Expects no open descriptor, as `fd_` is overwritten. A current file left by an earlier run is
// rotated under its own creation time first, so O_TRUNC does not wipe its lines. On failure `fd_`
// is left untouched.
Result<void> LogFileSet::open(TimePoint now) {
  const std::string path = current_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto r = rotate_existing(file_creation_time(path)); !r) return r;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = Error::from_errno(errno);
    e.message = fmt::format("Failed to open '{}': {}", path, e.message);
    return e;
  }
  fd_ = fd;
  note_creation(now);
  return {};
}

Result<void> LogFileSet::write(TimePoint now, std::string_view line) {
  // The file is created by the first line, not by the constructor. A failed open leaves `fd_` at
  // -1, so the next line tries again.
  if (fd_ < 0) {
    if (auto r = open(now); !r) return r;
    if (!opened_once_) {
      opened_once_ = true;
      // Requested before the thread starts, so this first clean-up runs right here and is finished
      // before the first line is written.
      cleaner_.request();
      cleaner_.start();
    }
  } else if (now < day_start_ || now >= next_day_start_) {
    // A clock set back before `day_start_` rotates too. On an error other than ENOENT the line is
    // dropped, but the old file stays open and the next line retries the rotation.
    if (auto r = rotate_existing(created_); !r && r.error().os_code != ENOENT) return r;
    // The current file is gone or moved: a new one takes its place.
    ::close(fd_);
    // Reset before `open`, so that a failure there cannot leave later lines going to a closed
    // descriptor.
    fd_ = -1;
    if (auto r = open(now); !r) return r;
    cleaner_.request();
  }
  const char* p = line.data();
  std::size_t left = line.size();
  // `write` may take only part of the line or be interrupted by a signal, so it continues from
  // where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::from_errno(errno);
      e.message = fmt::format("Failed to write '{}': {}", current_path(), e.message);
      return e;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Ends the clean-up thread but keeps the file open: later lines are still written, and a rotation
// then cleans up on the writing thread. The destructor closes the descriptor.
void LogFileSet::shutdown() {
  if (opened_once_) cleaner_.stop();
}

void LogFileSet::wait_idle() { cleaner_.wait_idle(); }

}  // namespace kvt_common::logging_detail
