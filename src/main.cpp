// The service executable: the start-up, with the IPC server and its request handler wired in.
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  return libtovarind::process_main(argc, argv, [](std::string_view postfix) {
    return libtovarind::ipc::run_server(postfix, libtovarind::ipc::handle_request);
  });
}
