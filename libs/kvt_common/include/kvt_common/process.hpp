// Facts about the running process that several modules need.
#pragma once

#include <string>
#include <vector>

namespace kvt_common::process {

// The command line as the process was started (argv[0] first). Set once by main; when it was
// never set, read from /proc/self/cmdline.
void set_args(int argc, char** argv);
std::vector<std::string> args();

}  // namespace kvt_common::process
