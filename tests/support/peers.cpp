/*
 * Gives tests their surroundings on the local machine: child processes, a TCP echo server,
 * temporary directories and certificates made with the openssl tool. Children start through
 * spawn() and have to be reaped by whoever started them: run_command() blocks until the exit,
 * while Process polls and ends its child in stop(). make_addr() turns the host literal into a
 * socket address for the functions that open sockets.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kvt_test {

namespace {

// A socket address for a loopback literal.
bool make_addr(const std::string& host, std::uint16_t port, sockaddr_storage& out,
               socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  // inet_pton() takes numeric addresses and no names, so "localhost" is mapped to IPv4 here; a
  // caller who wants IPv6 passes "::1".
  const std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  // Built before the fork, so the child has no allocation to do. The pointers borrow the strings
  // of `argv`, and execvp() needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when the fork failed; the code below
  // runs in the child.
  if (pid != 0) return pid;
  // The child: its own process group, so a signal to the test never reaches it by accident.
  ::setpgid(0, 0);
  // Append mode lets successive commands share one log, as the openssl runs of make_test_pki() do.
  const int out = log_path.empty() ? ::open("/dev/null", O_WRONLY)
                                   : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int in = ::open("/dev/null", O_RDONLY);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (in >= 0) ::dup2(in, 0);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname().
// The socket is closed before returning, so nothing reserves the port until the caller binds it.
std::uint16_t free_tcp_port(const std::string& host) {
  sockaddr_storage addr;
  socklen_t len;
  if (!make_addr(host, 0, addr, len)) throw std::runtime_error("not a loopback literal: " + host);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("no free port");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port =
      addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  ::close(fd);
  return port;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp() replaces the X's in place, so `tmpl` holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::chown_to(const std::string& user) const {
  const passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user);
  if (::chown(path_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("chown failed: " + path_);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_))
    if (::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("chown failed: " + entry.path().string());
}

// Throws when the fork fails, but not when the program cannot be executed: that child exits with
// 127 and running() soon turns false.
Process::Process(std::vector<std::string> argv, const std::string& log_path)
    : pid_(spawn(argv, log_path)) {
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() { stop(); }

// Reaps the child as a side effect once it has ended. From then on `reaped_` keeps the pid from
// being waited for or signalled again, since the kernel may give it to another process.
bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// Sends SIGTERM, polls every 20 ms for up to `grace`, then sends SIGKILL and blocks until the
// child is reaped. A second call returns at once, so the destructor may follow an explicit stop().
void Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

int run_command(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = spawn(argv, log_path);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives -1, the same as a failed fork; a program that could not be
  // executed gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for_tcp_port(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds limit) {
  sockaddr_storage addr;
  socklen_t len;
  if (!make_addr(host, port, addr, len)) return false;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    // Each attempt gets a new socket, because one whose connect() failed cannot portably be used
    // again.
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TestPki make_test_pki(const std::string& dir, const std::string& subject_alt_names,
                      const std::string& name) {
  TestPki pki{dir + "/ca.pem", dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const std::string log = dir + "/openssl.log";
  const std::string ca_key = dir + "/ca.key";
  // An existing ca.pem is reused, so calls with different names in one directory yield
  // certificates of the same CA; ca.key must still lie beside it.
  if (!std::filesystem::exists(pki.ca_cert) &&
      run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                   "-out", pki.ca_cert, "-days", "2", "-subj", "/CN=Test CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"},
                  log) != 0)
    throw std::runtime_error("openssl: CA failed, see " + log);
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + ext);
    std::fprintf(f, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", subject_alt_names.c_str());
    std::fclose(f);
  }
  if (run_command({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.server_key,
                   "-out", csr, "-subj", "/CN=" + name},
                  log) != 0 ||
      run_command({"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", pki.server_cert, "-days", "2", "-extfile", ext},
                  log) != 0)
    throw std::runtime_error("openssl: server certificate failed, see " + log);
  return pki;
}

EchoServer::EchoServer(const std::string& host) {
  sockaddr_storage addr;
  socklen_t len;
  if (!make_addr(host, 0, addr, len)) throw std::runtime_error("not a loopback literal: " + host);
  listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("echo server: cannot listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  // The socket is already listening when this thread starts, so clients can connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] {
    for (;;) {
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;  // the listening socket was shut down
      std::lock_guard lock(mutex_);
      // Covers a connection accepted while the destructor runs: its shutdown loop has already
      // passed, so a worker started now would never be woken and the join would hang.
      if (stopping_) {
        ::close(conn);
        return;
      }
      conns_.push_back(conn);
      workers_.emplace_back([conn] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) return;
          // send() may take part of the data: with 100 bytes read and 60 sent, `off` becomes 60
          // and the next round sends the other 40.
          for (ssize_t off = 0; off < n;) {
            const ssize_t w =
                ::send(conn, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
      });
    }
  });
}

// Shutting the connections down makes blocked workers return. The accepting thread is joined
// before the workers because it is the one that adds to `workers_`; descriptors are closed last,
// so no thread can meet a reused number.
EchoServer::~EchoServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int conn : conns_) ::shutdown(conn, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (std::thread& w : workers_) w.join();
  for (int conn : conns_) ::close(conn);
  ::close(listen_fd_);
}

}  // namespace kvt_test
