// `init_logging`: the file logger behind the logging facade. Records pass the level
// specification, are laid out as "LEVEL [file:line] message" and go through an spdlog logger whose
// sink stamps the local time and writes the finished line into the log file set.
#include "kvt_common/log/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <pthread.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "kvt_common/log/logging_detail.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/process.hpp"

namespace kvt_common {

namespace logging_detail {

namespace {

using log::Level;

// "[%Y-%m-%d %H:%M:%S%.6f %:z] " + payload + "\n". The part before the microseconds and the
// zone offset change at most once a second and are kept from one record to the next; the
// offset is the one of the very second stamped, so a change of daylight saving time shows at
// once.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto secs = std::chrono::floor<std::chrono::seconds>(msg.time);
    if (secs != cached_second_ || !cached_) {
      const std::time_t t = std::chrono::system_clock::to_time_t(secs);
      std::tm tm{};
      if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
      long minutes = tm.tm_gmtoff / 60;
      const char sign = minutes < 0 ? '-' : '+';
      if (minutes < 0) minutes = -minutes;
      date_.clear();
      fmt::format_to(fmt::appender(date_), "[{:%Y-%m-%d %H:%M:%S}.", tm);
      zone_.clear();
      fmt::format_to(fmt::appender(zone_), " {}{:02}:{:02}] ", sign, minutes / 60, minutes % 60);
      cached_second_ = secs;
      cached_ = true;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time - secs).count();
    char digits[6];
    for (int i = 5, v = static_cast<int>(micros); i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    dest.append(date_.data(), date_.data() + date_.size());
    dest.append(digits, digits + sizeof digits);
    dest.append(zone_.data(), zone_.data() + zone_.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  bool cached_ = false;
  std::chrono::sys_seconds cached_second_{};
  fmt::memory_buffer date_;
  fmt::memory_buffer zone_;
};

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The spdlog sink over the file set; base_sink's mutex is the writer lock, so opening, rotation
// and the write of each line happen under it.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(std::string dir, std::string stem) : files_(std::move(dir), std::move(stem)) {
    set_formatter(std::make_unique<LineFormatter>());
  }

  void shutdown() {
    std::lock_guard lock(mutex_);
    files_.shutdown();
  }
  void wait_idle() { files_.wait_idle(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (auto r = files_.write(msg.time, std::string_view(line.data(), line.size())); !r)
      report_error(r.error().message);
  }
  void flush_() override {}  // every line is written straight away

 private:
  LogFileSet files_;
};

// The writer thread of the asynchronous mode. Callers stamp and lay out their records; the
// thread writes them in order. Payload buffers are reused, a bounded number of them.
class AsyncWriter {
 public:
  explicit AsyncWriter(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~AsyncWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      has_items_.notify_one();
    }
    thread_.join();
  }

  void push(TimePoint time, Level level, std::string_view payload) {
    std::unique_lock lock(mutex_);
    has_space_.wait(lock, [this] { return queue_.size() < queue_limit; });
    std::string buffer;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else {
      buffer.reserve(buffer_size);
    }
    buffer.assign(payload);
    queue_.push_back(Item{time, level, std::move(buffer)});
    has_items_.notify_one();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  struct Item {
    TimePoint time;
    Level level;
    std::string payload;
  };
  static constexpr std::size_t queue_limit = 8192;
  static constexpr std::size_t pooled_buffers = 50;
  static constexpr std::size_t buffer_size = 200;

  void loop() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::unique_lock lock(mutex_);
    while (true) {
      has_items_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) break;  // stopping, with everything written
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      has_space_.notify_one();
      lock.unlock();
      logger_->log(item.time, spdlog::source_loc{}, to_spdlog(item.level), item.payload);
      lock.lock();
      busy_ = false;
      if (free_.size() < pooled_buffers && item.payload.capacity() <= 4 * buffer_size) {
        item.payload.clear();
        free_.push_back(std::move(item.payload));
      }
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mutex_;
  std::condition_variable has_items_, has_space_, idle_;
  std::deque<Item> queue_;
  std::vector<std::string> free_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

class Writers {
 public:
  Writers(bool is_async, std::string dir, std::string stem)
      : sink_(std::make_shared<FileSink>(std::move(dir), std::move(stem))),
        logger_(std::make_shared<spdlog::logger>("tovarind", sink_)) {
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::off);
    logger_->set_error_handler([](const std::string& msg) { report_error(msg); });
    if (is_async) async_ = std::make_unique<AsyncWriter>(logger_);
  }

  void write(TimePoint time, Level level, std::string_view payload) {
    if (async_)
      async_->push(time, level, payload);
    else
      logger_->log(time, spdlog::source_loc{}, to_spdlog(level), payload);
  }

  void flush() {
    if (async_) async_->drain();
    sink_->wait_idle();
  }

  void shutdown() {
    if (async_) async_->drain();
    sink_->shutdown();
  }

 private:
  std::shared_ptr<FileSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<AsyncWriter> async_;
};

namespace {

class FileLogger final : public log::Logger {
 public:
  FileLogger(LevelSpec spec, std::shared_ptr<Writers> writers)
      : spec_(std::move(spec)), writers_(std::move(writers)) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    return spec_.enabled(level, target);
  }

  void log(const log::Record& record) noexcept override {
    try {
      if (!spec_.message_passes(record.message)) return;
      const TimePoint time = now();
      // "LEVEL [file:line] message", appended piece by piece: this runs for every record.
      fmt::memory_buffer payload;
      const auto append = [&payload](std::string_view s) { payload.append(s.data(), s.data() + s.size()); };
      append(log::level_name(record.level));
      append(" [");
      append(record.file.empty() ? std::string_view("<unnamed>") : record.file);
      append(":");
      const fmt::format_int line(record.line);
      append(std::string_view(line.data(), line.size()));
      append("] ");
      append(record.message);
      writers_->write(time, record.level, std::string_view(payload.data(), payload.size()));
    } catch (const std::exception& e) {
      report_error(e.what());
    } catch (...) {
      report_error("Failed to write a log record");
    }
  }

  void flush() noexcept override {
    try {
      writers_->flush();
    } catch (...) {
    }
  }

 private:
  const LevelSpec spec_;
  const std::shared_ptr<Writers> writers_;
};

}  // namespace

}  // namespace logging_detail

LoggerHandle::LoggerHandle(std::shared_ptr<logging_detail::Writers> writers)
    : writers_(std::move(writers)) {}

LoggerHandle::LoggerHandle(LoggerHandle&& other) noexcept : writers_(std::move(other.writers_)) {}

LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    writers_ = std::move(other.writers_);
  }
  return *this;
}

LoggerHandle::~LoggerHandle() { shutdown(); }

void LoggerHandle::flush() {
  if (writers_) writers_->flush();
}

void LoggerHandle::shutdown() {
  if (!writers_) return;
  try {
    writers_->shutdown();
  } catch (...) {
  }
  writers_.reset();
}

namespace {
std::atomic<bool> logging_set_up{false};
}  // namespace

void logging_detail::forget_logging_for_testing() noexcept {
  log::detail::uninstall_logger_for_testing();
  logging_set_up.store(false);
}

std::optional<LoggerHandle> init_logging(bool is_async, std::string_view name) {
  if (logging_set_up.exchange(true)) return std::nullopt;
  try {
    std::string dir = config::path_join(config::log_dir(), name);
    auto spec = logging_detail::LevelSpec::from_env_value(std::getenv(log_level_env_var));
    std::string stem = logging_detail::log_file_stem(process::args());

    std::error_code ec;
    const std::filesystem::path fs_dir(dir.empty() ? std::string(".") : dir);
    std::filesystem::create_directories(fs_dir, ec);
    if (ec || !std::filesystem::is_directory(fs_dir, ec)) return std::nullopt;

    const log::Level max = spec.max_level();
    auto writers = std::make_shared<logging_detail::Writers>(is_async, std::move(dir), std::move(stem));
    auto logger = std::make_shared<logging_detail::FileLogger>(std::move(spec), writers);
    if (!log::set_logger(logger, max)) return std::nullopt;
    // Kept for the whole process, past static destruction: threads that still log while the
    // process exits must not find the logger gone. The holder is never read; `volatile` keeps
    // the optimiser from dropping it, which would make the holder look leaked.
    static std::shared_ptr<log::Logger>* volatile keep = new std::shared_ptr<log::Logger>(logger);
    (void)keep;
    return LoggerHandle(std::move(writers));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kvt_common
