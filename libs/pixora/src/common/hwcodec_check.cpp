// The one-time hardware-codec check process.
#include "pixora/common/hwcodec_check.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <source_location>
#include <system_error>
#include <thread>

#include "kvt_common/log/log.hpp"
#include "kvt_common/result.hpp"
#include "kvt_common/config/config.hpp"
#include "pixora/common/hwcodec_store.hpp"

// Starts a child process, by default the running program itself, waits for it within a limit and
// logs how it ended. launch_check decides whether a check is due and hands the options to a
// detached thread, where run_check_process spawns, polls, kills if needed, pauses and reports. The
// flag behind check_started is the state that launches share. A pid may be signalled only until it
// has been reaped, so the polling result decides whether the kill takes place.
extern char** environ;

namespace pixora::common::hwcodec {

KVT_LOG_TARGET("pixora::common::hwcodec");

namespace {

constexpr std::string_view self_executable = "/proc/self/exe";

std::atomic<bool>& check_started() {
  static std::atomic<bool> started{false};
  return started;
}

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                              : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} ({:#x})", status, status);
}

// An error we go on without: its debug form and where it was dropped.
void log_ignored(const kvt_common::Error& e,
                 std::source_location where = std::source_location::current()) {
  // The location is a default argument, so it is that of the call and not of this function.
  KVT_DEBUG("{}, {}:{}:{}:{}", kvt_common::debug_form(e), kvt_log_target, where.file_name(),
            where.line(), where.column());
}

// The name the child gets as its first word; none when there is no executable file to name.
std::optional<std::string> program_name(const std::string& executable) {
  std::string path = executable;
  if (executable == self_executable) {
    std::error_code ec;
    // The link's target becomes the child's first word, since /proc/self/exe would mean a
    // different file to each process that looks at it.
    auto resolved = std::filesystem::read_symlink(executable, ec);
    if (ec) return std::nullopt;
    path = resolved.string();
  }
  const auto name = std::filesystem::path(path).filename();
  // Only the last component is tested, yet the whole path is returned. A path ending in a slash
  // has an empty last component.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return path;
}

std::optional<pid_t> spawn_child(const CheckOptions& options) {
  const auto name = program_name(options.executable);
  if (!name) return std::nullopt;

  std::vector<char*> argv;
  // The pointers refer into name and options.arguments, so both must stay unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(name->c_str()));
  for (const std::string& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Standard streams only: the child must not keep the service's sockets and files open.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // Runs options.executable, while name serves only as the first argument. The error number is the
  // return value, not errno.
  const int rc = ::posix_spawn(&pid, options.executable.c_str(), &actions, nullptr, argv.data(),
                               environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// A wait that does not block: the exit status once the child ended, none while it runs.
kvt_common::Result<std::optional<int>> try_wait(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r < 0) return kvt_common::Error::from_errno(errno);
  if (r == 0) return std::optional<int>{};
  // Getting a status also reaps the child: its pid is free for reuse and must not be waited for or
  // signalled again.
  return std::optional<int>{status};
}

kvt_common::Result<int> wait_blocking(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return kvt_common::Error::from_errno(errno);
  }
}

}  // namespace

void run_check_process(const CheckOptions& options) {
  const auto pid = spawn_child(options);
  if (!pid) return;

  // At least 1 ms, so that the division below is never by zero.
  const auto interval = std::max(options.poll_interval, std::chrono::milliseconds(1));
  // Rounds up: a limit of 2500 ms with an interval of 1000 ms gives 3499 / 1000 = 3 rounds. A
  // limit of 0 gives none, and the child is killed at once.
  const auto rounds = (options.time_limit.count() + interval.count() - 1) / interval.count();

  std::optional<int> status;
  bool gone = false;  // reaped elsewhere: its pid may already name another process
  for (long long round = 0; round < rounds && !status; ++round) {
    std::this_thread::sleep_for(interval);  // resumes after signals with the time left
    auto polled = try_wait(*pid);
    if (polled) {
      // Stays empty while the child runs, which keeps the loop going. A wait error other than
      // ECHILD does not end it either.
      status = *polled;
    } else if (polled.error().os_code == ECHILD) {
      gone = true;
      break;
    }
  }

  // An unreaped child keeps its pid even after it has exited, so the signal cannot reach another
  // process here.
  if (!status && !gone && ::kill(*pid, SIGKILL) != 0)
    log_ignored(kvt_common::Error::from_errno(errno));

  std::this_thread::sleep_for(options.settle_time);

  if (status) {
    KVT_INFO("Check hwcodec config, exit with: {}", exit_status_text(*status));
    return;
  }
  // Reached after a kill or with gone set; in the latter case the wait is expected to fail again
  // and the error branch reports it. A child that ended by itself just before the kill still shows
  // its own exit status.
  auto polled = try_wait(*pid);
  if (!polled) {
    KVT_ERROR("Check hwcodec config, error attempting to wait: {}", polled.error().message);
  } else if (*polled) {
    KVT_INFO("Check hwcodec config, exit with: {}", exit_status_text(**polled));
  } else {
    KVT_INFO("Check hwcodec config, status not ready yet, let's really wait");
    auto waited = wait_blocking(*pid);
    KVT_INFO("Check hwcodec config, wait result: {}",
             waited ? fmt::format("Ok({})", exit_status_text(*waited))
                    : fmt::format("Err({})", kvt_common::debug_form(waited.error())));
  }
}

bool launch_check() { return launch_check(CheckOptions{}); }

void forget_check_for_testing() { check_started().store(false); }

bool launch_check(CheckOptions options) {
  if (kvt_common::config::get_option("enable-hwcodec") == "N") return false;
  if (config_was_set()) return false;
  // Comes last so that the two refusals above do not use up the one chance. Being atomic, the
  // exchange lets only one of several simultaneous callers through.
  if (check_started().exchange(true)) return false;
  try {
    // The options are moved into the closure because the detached thread can outlive this call.
    std::thread(
        [options = std::move(options)]() { run_check_process(options); }).detach();
  } catch (const std::system_error& e) {
    KVT_WARN("Failed to start the hwcodec check thread: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace pixora::common::hwcodec
