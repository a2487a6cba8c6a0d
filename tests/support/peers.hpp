// Real peers for network tests: free loopback ports, temporary directories, child processes
// started with exec and stopped by their own pid, waiting for a TCP port to open, and a test CA
// with a server certificate made by the openssl command. Everything stays on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kvt_test {

// A TCP port that nothing listens on right now on `host` (a loopback literal).
std::uint16_t free_tcp_port(const std::string& host = "127.0.0.1");

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvt-peer");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Hands the directory and what it holds to a system user (daemons that drop root).
  void chown_to(const std::string& user) const;

 private:
  std::string path_;
};

// A child process running `argv` (looked up in PATH) with its output in `log_path` (or
// discarded). The pid is the program's own: no shell stands between.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log_path = "");
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs `argv` to its end; its exit status (-1 when it could not run). Output goes to `log_path`.
int run_command(const std::vector<std::string>& argv, const std::string& log_path = "");

// Whether a TCP connection to host:port succeeds within `limit` (polling).
bool wait_for_tcp_port(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A test CA and a server certificate it signed, as PEM files in `dir`.
struct TestPki {
  std::string ca_cert;      // ca.pem
  std::string server_cert;  // <name>.pem
  std::string server_key;   // <name>.key
};
// `subject_alt_names` in openssl's form, for example "DNS:localhost,IP:127.0.0.1,IP:::1".
// Throws when openssl fails.
TestPki make_test_pki(const std::string& dir,
                      const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1",
                      const std::string& name = "server");

// A TCP server on a loopback address that echoes every byte back, each connection on a thread
// of its own; stops when destroyed, closing the connections still open.
class EchoServer {
 public:
  explicit EchoServer(const std::string& host = "127.0.0.1");
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace kvt_test
