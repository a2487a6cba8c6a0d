// The one-time hardware-codec check: a child process of this same executable, started with
// "--check-hwcodec-config", given a time limit and then killed. Its output and exit status serve
// only the log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pixora::common::hwcodec {

struct CheckOptions {
  // The running executable; the default is resolved through /proc to name the child.
  std::string executable = "/proc/self/exe";
  std::vector<std::string> arguments = {"--check-hwcodec-config"};
  // The child is looked at once per poll interval and killed when the limit passes without an
  // exit (the limit is rounded up to whole intervals).
  std::chrono::milliseconds time_limit{30000};
  std::chrono::milliseconds poll_interval{1000};
  // The pause between the kill and the report.
  std::chrono::milliseconds settle_time{30};
};

// Starts the check on a detached thread of its own and returns at once. Does nothing while the
// setting "enable-hwcodec" is exactly "N", once a configuration was set in this process, or when
// a check was already started in this process (the one chance is used up even if the thread or
// the child cannot be started). True when this call started the thread.
bool launch_check();
bool launch_check(CheckOptions options);

// Lets the next `launch_check` start a check again, as the first one in a new process does. For
// tests; the service never calls it.
void forget_check_for_testing();

// The check itself, on the calling thread: starts the child (environment, working directory and
// standard streams inherited, no other descriptors), polls it, kills it after the limit, reaps
// it and logs the outcome. Never fails; a child that cannot be started ends the check silently.
void run_check_process(const CheckOptions& options = {});

}  // namespace pixora::common::hwcodec
