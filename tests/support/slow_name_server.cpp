#include "support/slow_name_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvt_test {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string enter_once() {
  if (::geteuid() != 0) return "a private network namespace needs root";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errno_text("unshare");
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making / private");

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  const int code = errno;
  ::close(sock);
  errno = code;
  if (!up) return errno_text("bringing lo up");

  char path[] = "/tmp/kvt-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return errno_text("mkstemp");
  const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  const bool mounted =
      written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const std::string failure = errno_text("bind-mounting resolv.conf");
  ::unlink(path);  // the mount keeps the file
  if (!mounted) return failure;
  return "";
}

// The question's name, lower-cased, and where the question ends; none when malformed.
std::optional<std::pair<std::string, std::size_t>> question_name(const std::uint8_t* p,
                                                                 std::size_t n) {
  std::string name;
  std::size_t at = 12;
  while (at < n && p[at] != 0) {
    const std::size_t len = p[at];
    if (len > 63 || at + 1 + len > n) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i)
      name.push_back(static_cast<char>(std::tolower(p[at + 1 + i])));
    at += 1 + len;
  }
  if (at + 5 > n) return std::nullopt;
  return std::pair(name, at + 5);  // the zero byte, the type and the class
}

// The delay of a name d<N>.test: N milliseconds; none for any other name.
std::optional<std::chrono::milliseconds> named_delay(const std::string& name) {
  if (name.size() < 7 || name[0] != 'd' || !name.ends_with(".test")) return std::nullopt;
  const char* first = name.data() + 1;
  const char* last = name.data() + name.size() - 5;
  unsigned ms = 0;
  auto [end, ec] = std::from_chars(first, last, ms);
  if (ec != std::errc() || end != last) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

struct Reply {
  std::vector<std::uint8_t> bytes;
  sockaddr_in to{};
};

Reply answer(const std::uint8_t* q, std::size_t question_end, const std::string& name,
             const sockaddr_in& from) {
  Reply r;
  r.to = from;
  r.bytes.assign(q, q + question_end);
  const std::uint16_t type = static_cast<std::uint16_t>(q[question_end - 4] << 8 |
                                                        q[question_end - 3]);
  const bool known = named_delay(name).has_value();
  r.bytes[2] = 0x80 | (q[2] & 0x01);  // a response; recursion desired as asked
  r.bytes[3] = known ? 0x80 : 0x83;   // recursion available; no error, or no such name
  r.bytes[4] = 0;
  r.bytes[5] = 1;  // the one question
  const bool with_address = known && type == 1;
  r.bytes[6] = 0;
  r.bytes[7] = with_address ? 1 : 0;
  for (int i = 8; i < 12; ++i) r.bytes[i] = 0;
  if (with_address) {
    const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
    r.bytes.insert(r.bytes.end(), std::begin(record), std::end(record));
  }
  return r;
}

}  // namespace

std::string enter_private_resolver_namespace() {
  static const std::string result = enter_once();
  return result;
}

SlowNameServer::SlowNameServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error(errno_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string text = errno_text("binding 127.0.0.1:53");
    ::close(fd_);
    throw std::runtime_error(text);
  }
  thread_ = std::thread([this] { serve(); });
}

SlowNameServer::~SlowNameServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

int SlowNameServer::queries(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = queries_.find(name);
  return it == queries_.end() ? 0 : it->second;
}

int SlowNameServer::total_queries() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [name, count] : queries_) total += count;
  return total;
}

void SlowNameServer::serve() {
  using clock = std::chrono::steady_clock;
  std::multimap<clock::time_point, Reply> due;
  while (!stopping_) {
    const auto now = clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      const Reply& r = due.begin()->second;
      (void)::sendto(fd_, r.bytes.data(), r.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to);
      due.erase(due.begin());
    }
    int wait_ms = 50;
    if (!due.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due.begin()->first - now).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, left)));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    std::uint8_t q[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) continue;
    auto question = question_name(q, static_cast<std::size_t>(n));
    if (!question) continue;
    {
      std::lock_guard lock(mutex_);
      ++queries_[question->first];
    }
    if (question->first == "drop.test") continue;
    const auto delay = named_delay(question->first).value_or(std::chrono::milliseconds(0));
    due.emplace(clock::now() + delay, answer(q, question->second, question->first, from));
  }
}

}  // namespace kvt_test
