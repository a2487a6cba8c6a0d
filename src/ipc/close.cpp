#include "ipc/close.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "keymote/platform/main_queue.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/paths.hpp"
#include "kvt_common/process.hpp"
#include "platform/application.hpp"
#include "privacy_mode.hpp"
#include "server/input_service.hpp"

extern char** environ;

namespace libtovarind::ipc {

KVT_LOG_TARGET("libtovarind::ipc");

namespace {

struct ProcessKind {
  bool server = false;
  bool main = false;
};

const ProcessKind& process_kind() {
  static const ProcessKind kind = [] {
    const std::vector<std::string> args = kvt_common::process::args();
    ProcessKind k;
    if (args.size() < 2) {
      k.main = true;
    } else {
      const std::string& first = args[1];
      k.server = first == "--server";
      k.main = first.rfind("--", 0) != 0;
    }
    return k;
  }();
  return kind;
}

// Starts "open -n /Applications/<app>.app" with the service's standard streams; not waited for.
// The program is found through PATH and gets its arguments directly, never through a shell, so
// nothing in the application name is interpreted.
void start_relaunch() {
  std::string program = "open";
  std::string new_instance = "-n";
  std::string bundle = "/Applications/" + kvt_common::config::app_name() + ".app";
  char* argv[] = {program.data(), new_instance.data(), bundle.data(), nullptr};
  // The service ignores SIGPIPE; an ignored signal would stay ignored across exec, so the tool
  // gets the default back.
  posix_spawnattr_t attr;
  const bool have_attr = ::posix_spawnattr_init(&attr) == 0;
  if (have_attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = 0;
  // A failure to start it is ignored: the service ends either way.
  (void)::posix_spawnp(&pid, program.c_str(), nullptr, have_attr ? &attr : nullptr, argv,
                       environ);
  if (have_attr) ::posix_spawnattr_destroy(&attr);
}

// Set by the first close that reaches the relaunch. A later close that overlaps it must neither
// remove the main socket again (by then it may belong to the relaunched application) nor start a
// second application instance; it only waits and exits like the first.
std::atomic<bool> relaunch_claimed{false};

}  // namespace

bool is_server_process() { return process_kind().server; }
bool is_main_process() { return process_kind().main; }

boost::asio::awaitable<void> sleep_secs(float seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<float>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> handle_close() {
  KVT_INFO("Receive close message");
  server::input_service::fix_key_down_timeout_at_exit();
  if (is_server_process()) {
    (void)privacy_mode::turn_off(0, privacy_mode::PrivacyModeState::OffByPeer);
  }
  if (is_main_process()) {
    const bool relaunch = !relaunch_claimed.exchange(true);
    if (relaunch) {
      // Only a file is removed; an error (none there, no right) is ignored.
      (void)::unlink(kvt_common::config::ipc_socket_path("").c_str());
    }
    co_await sleep_secs(1.5f);
    if (relaunch) start_relaunch();
    co_await sleep_secs(0.3f);
    platform::quit_application();
  }
  // The key-ups queued above have run during the waits when the runtime services the main-thread
  // queue; without a wait (or without that servicing) they run here, so that no key the service
  // recorded stays pressed on the machine after it ends.
  keymote::platform::run_main_queue();
  // Immediate: no clean-up, no reply; the service's own socket and pid file stay for the next
  // start.
  std::_Exit(255);
}

}  // namespace libtovarind::ipc
