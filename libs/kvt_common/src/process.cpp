/*
 * Supplies the process arguments, from the list stored by the program or, until one is stored,
 * from the kernel's record in /proc. A shared mutex lets readers copy the stored list side by
 * side.
 */
#include "kvt_common/process.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kvt_common::process {

namespace {

struct Args {
  std::shared_mutex mutex;
  std::optional<std::vector<std::string>> values;
};

Args& stored() {
  static Args& a = *new Args;
  return a;
}

std::vector<std::string> read_proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its zero byte still counts. Empty arguments are kept: a, zero, zero,
    // b, zero gives "a", "" and "b".
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void set_args(int argc, char** argv) {
  std::vector<std::string> v;
  // A null entry becomes an empty string, which keeps the later positions unchanged.
  for (int i = 0; i < argc; ++i) v.emplace_back(argv[i] ? argv[i] : "");
  auto& a = stored();
  std::unique_lock lock(a.mutex);
  a.values = std::move(v);
}

std::vector<std::string> args() {
  auto& a = stored();
  {
    std::shared_lock lock(a.mutex);
    if (a.values) return *a.values;
  }
  return read_proc_cmdline();
}

}  // namespace kvt_common::process
