// Name lookups that answer late or never, for tests of the time limits around them. The test
// program moves itself into a mount and network namespace of its own, where /etc/resolv.conf
// names only 127.0.0.1, and answers there from a name server of its own; nothing leaves the
// machine, and programs it starts inherit the namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvt_test {

// Moves this process into a fresh mount and network namespace with loopback up and a private
// /etc/resolv.conf ("nameserver 127.0.0.1", one try that waits 30 s). Must run while the
// process has one thread only (a static initializer does); later calls give the first result.
// "" on success, else why it failed (it needs root).
std::string enter_private_resolver_namespace();

// A name server on 127.0.0.1, UDP port 53. Its names:
//   d<N>.test  answers after N milliseconds: 127.0.0.1 for A, no address for AAAA;
//   drop.test  never answers;
//   any other  "no such name", at once.
class SlowNameServer {
 public:
  SlowNameServer();  // throws std::runtime_error when the port cannot be had
  ~SlowNameServer();
  SlowNameServer(const SlowNameServer&) = delete;
  SlowNameServer& operator=(const SlowNameServer&) = delete;

  // How many queries for `name` (any type) came in.
  int queries(const std::string& name) const;
  // How many queries came in, for any name.
  int total_queries() const;

 private:
  void serve();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> queries_;
  std::thread thread_;
};

}  // namespace kvt_test
