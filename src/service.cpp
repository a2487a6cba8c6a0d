#include "service.hpp"

#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "common/custom_client_config.hpp"
#include "kvt_common/log/logging.hpp"
#include "kvt_common/process.hpp"
#include "platform/macos/service.hpp"

namespace libtovarind {

namespace {

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace

bool is_hwcodec_check_child(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--check-hwcodec-config";
}

int process_main(int argc, char** argv, const platform::macos::IpcServer& serve) {
  open_missing_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  ::pthread_setname_np(::pthread_self(), "main");
  kvt_common::process::set_args(argc, argv);
  // The running service starts us with this argument to probe the hardware codecs. There are
  // none to probe on this machine, so the check ends here. Going on with the service start-up
  // would begin a new current log file, rotating the live service's log away under an old name
  // and leaving in its place only this process's "Failed to start ipc_service" lines.
  if (is_hwcodec_check_child(argc, argv)) return 0;
  service_main(serve);
  return 0;
}

void service_main(const platform::macos::IpcServer& serve) {
  common::load_custom_client_config();
  {
    // The handle is released at once; the installed logger keeps its own writer.
    auto handle = kvt_common::init_logging(false, "service");
  }
  platform::macos::run_service(serve);
}

}  // namespace libtovarind
