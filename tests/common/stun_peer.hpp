// A real STUN server for tests: coturn in STUN-only mode on 127.0.0.1 and ::1, on a port that
// was free on both, with its files in a temporary directory. Started by the constructor, which
// waits until the server answers on both addresses, and stopped by pid in the destructor.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvt_test {

class StunPeer {
 public:
  StunPeer() {
    char pattern[] = "/tmp/kvt-stun-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      start();
      if (!answers("127.0.0.1") || !answers("::1")) stop();
    }
    if (pid_ <= 0) throw std::runtime_error("coturn did not start; see " + dir_ + "/turn.log");
  }
  ~StunPeer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StunPeer(const StunPeer&) = delete;
  StunPeer& operator=(const StunPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "[::1]:P", "127.0.0.1:P".
  std::string v6() const { return "[::1]:" + std::to_string(port_); }
  std::string v4() const { return "127.0.0.1:" + std::to_string(port_); }
  // The IPv4 address in IPv6 form: a socket on :: reaches the server over IPv4, so the server
  // sees, and reports, an IPv4 address.
  std::string v4_mapped() const { return "[::ffff:127.0.0.1]:" + std::to_string(port_); }

 private:
  // Fills `ss` with `address` and `port`; the length of the address.
  static socklen_t socket_address(int family, const char* address, std::uint16_t port,
                                  sockaddr_storage& ss) {
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &sin->sin_addr);
      return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &sin6->sin6_addr);
    return sizeof(sockaddr_in6);
  }

  // Binds a UDP socket (and a TCP socket, coturn listens on both) to `address` on `port`.
  static bool bindable(int family, const char* address, std::uint16_t& port) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(family, type, 0);
      if (fd < 0) return false;
      sockaddr_storage ss{};
      socklen_t len = socket_address(family, address, port, ss);
      bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
      if (ok && port == 0) {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      }
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }

  static std::uint16_t free_port() {
    for (int i = 0; i < 50; ++i) {
      std::uint16_t port = 0;
      if (!bindable(AF_INET, "127.0.0.1", port)) continue;
      if (bindable(AF_INET6, "::1", port)) return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1 and ::1");
  }

  void start() {
    const std::string port = "--listening-port=" + std::to_string(port_);
    const std::string pidfile = "--pidfile=" + dir_ + "/t.pid";
    const std::string userdb = "--userdb=" + dir_ + "/t.db";
    std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls",
                                     "--no-dtls", "--no-rfc5780", "-m", "1",
                                     "--listening-ip=127.0.0.1", "--listening-ip=::1", port,
                                     "--log-file=stdout", "--simple-log", pidfile, userdb};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_ + "/turn.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "turnserver", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Whether a Binding request to `address` gets any answer within about 5 s. Written on raw
  // sockets, apart from the client under test.
  bool answers(const char* address) const {
    const bool v6 = std::strchr(address, ':') != nullptr;
    const int family = v6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    const socklen_t len = socket_address(family, address, port_, ss);
    // Binding request, no attributes, transaction id "kvt-readines".
    const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'k', 'v',
                                       't', '-', 'r', 'e', 'a', 'd', 'i', 'n', 'e', 's'};
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&ss), len);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1 && (p.revents & POLLIN)) {
        unsigned char buf[1500];
        answered = ::recv(fd, buf, sizeof buf, 0) >= 20;
      }
    }
    ::close(fd);
    return answered;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kvt_test
