// Fuzzes the IPC message reader. Every frame must give a message or none without crashing, and
// every message it gives must survive the writer: its text decodes to an equal message and is
// written again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/data/data_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace ipc = libtovarind::ipc;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto first = ipc::decode_data(text);
  if (!first) return 0;
  const std::string json = ipc::data_to_json(*first);
  const auto second = ipc::decode_data_detailed(json);
  if (!second.message) {
    std::fprintf(stderr, "written text does not decode (%.*s): %s\n",
                 static_cast<int>(kvt_common::json::to_string(second.error.kind).size()),
                 kvt_common::json::to_string(second.error.kind).data(), json.c_str());
    std::abort();
  }
  if (!(*second.message == *first)) {
    std::fprintf(stderr, "written text decodes to another message: %s\n", json.c_str());
    std::abort();
  }
  if (ipc::data_to_json(*second.message) != json) {
    std::fprintf(stderr, "message is written differently the second time: %s\n", json.c_str());
    std::abort();
  }
  return 0;
}
