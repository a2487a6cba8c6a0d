/*
 * Builds an io_context with concurrency hint 1, for a single running thread, and reports a
 * standard exception from that as RuntimeBuildFailure.
 */
#include "common/probe_runtime.hpp"

#include <cstdio>
#include <exception>

namespace libtovarind::common {

std::unique_ptr<boost::asio::io_context> build_probe_runtime() {
  try {
    return std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    throw RuntimeBuildFailure{};
  }
}

}  // namespace libtovarind::common
