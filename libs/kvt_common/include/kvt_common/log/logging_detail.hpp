// The pieces of the file logger below `init_logging`: the level specification, the file stem,
// the log file set with its rotation and clean-up, and the clock. Used by logging.cpp and by the
// tests; nothing else should need them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "kvt_common/log/log.hpp"
#include "kvt_common/result.hpp"

namespace kvt_common::logging_detail {

using TimePoint = std::chrono::system_clock::time_point;

// ---- Clock ------------------------------------------------------------------------------------

// The time of every record and of every file creation the logger notes. Tests replace it to
// cross local midnight without waiting; nullptr restores the system clock.
using ClockFn = TimePoint (*)();
void set_clock_for_testing(ClockFn clock) noexcept;

// Lets `init_logging` set up a logger again, as the first call in a new process does; the
// installed logger is removed (and kept alive). For the tests of the set-up only.
void forget_logging_for_testing() noexcept;
TimePoint now() noexcept;

// Where the logger reports its own failures (a log file that cannot be opened, moved, written
// or cleaned up): standard error, since the log itself is what failed.
void report_error(std::string_view what) noexcept;

// ---- Level specification ----------------------------------------------------------------------

// Which records get written: entries of (optional module prefix, level) ordered longest module
// first, the default entry (no module) last, plus an optional regular expression on the message.
class LevelSpec {
 public:
  struct Entry {
    std::optional<std::string> module;  // none: the default entry
    log::Level level;
    bool operator==(const Entry&) const = default;
  };

  // None when the text breaks the grammar anywhere: the whole value is then rejected.
  static std::optional<LevelSpec> parse(std::string_view text);
  // The specification for a value of the environment variable: unset, empty, not UTF-8 or not
  // parseable all give "debug".
  static LevelSpec from_env_value(const char* value);

  // The first entry whose module is a prefix of `target` (else the default entry) decides;
  // without any applicable entry the record is dropped.
  bool enabled(log::Level level, std::string_view target) const noexcept;
  // True without a regular expression; else whether it matches somewhere in the message.
  bool message_passes(std::string_view message) const noexcept;
  // The most verbose level any entry names (Off without entries).
  log::Level max_level() const noexcept;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool has_regex() const noexcept { return regex_ != nullptr; }

 private:
  std::vector<Entry> entries_;
  // Boost's engine keeps its backtracking state on the heap and gives up with an exception on a
  // match too large or too complex, where std::regex recurses once per character of the message
  // and overflows the stack on long messages.
  std::shared_ptr<const boost::regex> regex_;
};

// ---- File names -------------------------------------------------------------------------------

inline constexpr std::string_view fallback_stem = "tovarind";
inline constexpr std::size_t rotated_files_kept = 31;

// The stem of the log files: the last path component of the first command-line argument cut
// before its last "." (kept whole without a ".", when the only "." leads, and for ".."); the
// fallback stem when there is no usable first argument.
std::string log_file_stem(const std::vector<std::string>& args);

std::string current_file_name(std::string_view stem);
// "<stem>_r<local time %Y-%m-%d_%H-%M-%S>" without extension or ".restart-NNNN".
std::string rotated_base_name(std::string_view stem, TimePoint created);
// The name the current file gets in `dir` when rotated: "<base>.log", or "<base>.restart-NNNN.log"
// when that name or any restart of the same base exists, NNNN one more than the last restart
// number in name order.
std::string rotated_file_name(const std::string& dir, std::string_view stem, TimePoint created);

// Birth time of the file, else its modification time, else now().
TimePoint file_creation_time(const std::string& path) noexcept;

// Deletes all but the `keep` newest rotated files of the stem (by name); the first failed
// deletion ends the run and is returned.
Result<void> clean_up_rotated_files(const std::string& dir, std::string_view stem,
                                    std::size_t keep = rotated_files_kept);

// ---- The file set -----------------------------------------------------------------------------

// Runs clean-ups on a thread of its own when asked.
class Cleaner {
 public:
  Cleaner(std::string dir, std::string stem);
  ~Cleaner();
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  void start();
  // Asks the thread for a run; runs on the calling thread when the thread is not running.
  void request();
  // Waits until no asked-for run is pending or running.
  void wait_idle();
  // Ends and joins the thread; later requests run on the calling thread.
  void stop();
  bool running() const;

 private:
  void loop();
  void run_once() noexcept;

  const std::string dir_;
  const std::string stem_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool running_ = false;
  bool stopping_ = false;
  bool pending_ = false;
  bool busy_ = false;
  std::thread thread_;
};

// The current log file of a directory and its rotation. Not locked: its owner serialises
// `write` and `shutdown` (the writer lock).
class LogFileSet {
 public:
  LogFileSet(std::string dir, std::string stem);
  ~LogFileSet();
  LogFileSet(const LogFileSet&) = delete;
  LogFileSet& operator=(const LogFileSet&) = delete;

  // Writes one finished line with a single write(2), opening the file set first (at the first
  // line) or rotating it (at the first line of another local day than the file's creation).
  // On error the line is lost and the next call tries again.
  Result<void> write(TimePoint now, std::string_view line);
  // Stops the background clean-up (later clean-ups run on the writing thread); nothing while
  // the file was never opened.
  void shutdown();
  // Waits for a clean-up that was asked for.
  void wait_idle();

  bool is_open() const noexcept { return fd_ >= 0; }
  std::string current_path() const;

 private:
  Result<void> open(TimePoint now);
  Result<void> rotate_existing(TimePoint created);
  void note_creation(TimePoint created);

  const std::string dir_;
  const std::string stem_;
  int fd_ = -1;
  bool opened_once_ = false;
  TimePoint created_{};
  TimePoint day_start_{};
  TimePoint next_day_start_{};
  Cleaner cleaner_;
};

}  // namespace kvt_common::logging_detail
