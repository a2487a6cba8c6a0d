// Fuzzes the rendezvous envelope reader. Every input must give an envelope or an error without
// crashing, and every envelope it gives must survive the writer: its bytes read back to an equal
// envelope and are written again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kvt_common/rendezvous/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace rv = kvt_common::rendezvous;
  const auto first = rv::parse_envelope(std::span<const std::uint8_t>(bytes, size));
  if (!first) return 0;
  const auto written = rv::write_envelope(*first);
  if (!written) {
    std::fprintf(stderr, "envelope read from %zu bytes cannot be written: %s\n", size,
                 written.error().message.c_str());
    std::abort();
  }
  const auto second = rv::parse_envelope(*written);
  if (!second) {
    std::fprintf(stderr, "written envelope does not read back: %s\n",
                 second.error().message.c_str());
    std::abort();
  }
  if (!(*second == *first)) {
    std::fprintf(stderr, "written envelope reads back as another envelope\n");
    std::abort();
  }
  const auto again = rv::write_envelope(*second);
  if (!again || *again != *written) {
    std::fprintf(stderr, "envelope is written differently the second time\n");
    std::abort();
  }
  return 0;
}
