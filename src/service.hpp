// The service executable's entry.
#pragma once

#include "platform/macos/service.hpp"

namespace libtovarind {

// What runs before the service proper: descriptors 0-2 opened on /dev/null when closed,
// SIGPIPE ignored, the main thread named "main", the command line recorded; then
// `service_main` with `serve` as the IPC server. Returns the exit status.
// A process started as the hardware-codec check ("--check-hwcodec-config" as the first
// argument) ends at once with status 0, before the custom configuration, the log or the socket.
int process_main(int argc, char** argv, const platform::macos::IpcServer& serve);

// True when the first argument is "--check-hwcodec-config".
bool is_hwcodec_check_child(int argc, char** argv);

// Custom client configuration, then file logging, then the IPC server until the process ends.
void service_main(const platform::macos::IpcServer& serve);

}  // namespace libtovarind
