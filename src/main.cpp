// The service executable: the start-up, with the IPC server, its request handler and the probes'
// proxy-settings refresh wired in.
#include <boost/asio/awaitable.hpp>

#include "common/nat_probe.hpp"
#include "ipc/handler.hpp"
#include "ipc/proxy_fetch.hpp"
#include "ipc/server.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  // The NAT-type probe asks the user's main process for its proxy settings first.
  libtovarind::common::set_proxy_settings_refresh([]() -> boost::asio::awaitable<void> {
    (void)co_await libtovarind::ipc::fetch_proxy_settings();
  });
  return libtovarind::process_main(argc, argv, [](std::string_view postfix) {
    return libtovarind::ipc::run_server(postfix, libtovarind::ipc::handle_request);
  });
}
