// The service executable's entry.
#pragma once

namespace libtovarind {

// What runs before the service proper: descriptors 0-2 opened on /dev/null when closed,
// SIGPIPE ignored, the main thread named "main", the command line recorded; then
// `service_main`. Returns the exit status.
int process_main(int argc, char** argv);

// Custom client configuration, then file logging, then the IPC server until the process ends.
void service_main();

}  // namespace libtovarind
