/*
 * Plays a scripted rendezvous server on two ports, and a listener that leaves clients waiting for
 * a while. The server's accept loops and connections are coroutines on one io_context thread. A
 * connection gets its script and its record in seen_ at accept, so a script must be pushed before
 * the client connects. The test thread sets scripts and reads records under the same mutex.
 */
#include "support/rendezvous_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kvt_common/net/tcp.hpp"
#include "support/peers.hpp"

namespace kvt_test {

namespace asio = boost::asio;
namespace rv = kvt_common::rendezvous;
using asio::ip::tcp;

namespace {

// `seen` and `mutex` belong to the server. The record is reached by index because the vector may
// move its elements when further connections are added.
asio::awaitable<void> handle(tcp::socket socket, FakeRendezvousServer::Script script,
                             std::size_t index, std::mutex& mutex,
                             std::vector<FakeRendezvousServer::Seen>& seen) {
  boost::system::error_code ec;
  // Both endpoints are read before the socket is moved into the transport. The error code keeps a
  // client that has already gone from raising an exception.
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const tcp::endpoint local = socket.local_endpoint(ec);
  kvt_common::tcp::TcpTransport transport(
      std::make_unique<kvt_common::tcp::PlainTcpStream>(std::move(socket)), local);
  if (script.answer == FakeRendezvousServer::Answer::Close) co_return;
  auto frame = co_await transport.next_frame();
  // A failed read or an unparsable request leaves the serial empty, yet the script still runs on.
  if (frame && *frame) {
    if (auto request = rv::parse_envelope(**frame)) {
      if (const auto* nat = request->get_body<rv::nat_probe_request_field>()) {
        std::lock_guard lock(mutex);
        seen[index].serial = nat->serial;
      }
    }
  }
  if (script.answer == FakeRendezvousServer::Answer::Silent) {
    // The client sees an open connection with no answer. Destroying the server does not wait for
    // the hour, since it stops the context.
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  for (int i = 0; i < script.body25_first; ++i) {
    rv::RendezvousEnvelope other;
    other.set_body<25>().field1.push_back("x");
    auto bytes = rv::write_envelope(other);
    if (!bytes || !co_await transport.send_bytes(*bytes)) co_return;
  }
  rv::RendezvousEnvelope reply;
  auto& body = reply.set_body<rv::nat_probe_reply_field>();
  // Without a scripted port, a client coming from port 51000 is told 51000; a scripted 0 is sent
  // as 0, because only an absent value falls back.
  body.port = script.port.value_or(peer.port());
  body.server_update = script.server_update;
  auto bytes = rv::write_envelope(reply);
  if (!bytes || !co_await transport.send_bytes(*bytes)) co_return;
  // The client closes first; wait for that so the reply is never cut off.
  (void)co_await transport.next_frame();
}

}  // namespace

FakeRendezvousServer::FakeRendezvousServer() {
  // Two neighbouring free ports: P - 1 and P.
  for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
    const std::uint16_t p = free_tcp_port();
    // P - 1 must be an unprivileged port too: 1025 is the lowest P accepted, with 1024 beside it.
    if (p < 1025) continue;
    try {
      const auto loopback = asio::ip::make_address_v4("127.0.0.1");
      acceptors_[0].emplace(ctx_, tcp::endpoint(loopback, p));
      acceptors_[1].emplace(ctx_, tcp::endpoint(loopback, static_cast<std::uint16_t>(p - 1)));
      // Set only when both ports are bound, as zero keeps the loop trying. If either bind throws,
      // both acceptors are dropped before the next attempt.
      port_ = p;
    } catch (const boost::system::system_error&) {
      acceptors_[0].reset();
      acceptors_[1].reset();
    }
  }
  if (port_ == 0) throw std::runtime_error("no two neighbouring free ports");
  // The accept loops are queued before the thread starts; run() would return at once if it found
  // no work.
  serve(*acceptors_[0]);
  serve(*acceptors_[1]);
  thread_ = std::thread([this] { ctx_.run(); });
}

FakeRendezvousServer::~FakeRendezvousServer() {
  // Stopping makes run() return with coroutines still suspended, and the join ensures that none is
  // running while the members are destroyed.
  ctx_.stop();
  thread_.join();
}

std::string FakeRendezvousServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeRendezvousServer::push(Script script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void FakeRendezvousServer::set_default(Script script) {
  std::lock_guard lock(mutex_);
  default_script_ = std::move(script);
}

// Returns a copy. A fresh record may still lack its serial, which is filled in only after the
// request has been read.
std::vector<FakeRendezvousServer::Seen> FakeRendezvousServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t FakeRendezvousServer::connections() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool FakeRendezvousServer::wait_for_connections(std::size_t n,
                                                std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (connections() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The caller must hold mutex_; locking it here again would deadlock.
FakeRendezvousServer::Script FakeRendezvousServer::next_script() {
  if (scripts_.empty()) return default_script_;
  Script s = std::move(scripts_.front());
  scripts_.pop_front();
  return s;
}

void FakeRendezvousServer::serve(tcp::acceptor& acceptor) {
  asio::co_spawn(
      ctx_,
      [this, &acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          Script script;
          std::size_t index;
          {
            // Taking the script and adding the record under one lock keeps their order the same
            // across both ports: the third connection accepted takes the third script pushed and
            // has index 2, if all scripts were pushed beforehand.
            std::lock_guard lock(mutex_);
            script = next_script();
            boost::system::error_code peer_ec;
            seen_.push_back(Seen{acceptor.local_endpoint().port(), socket.remote_endpoint(peer_ec),
                                 std::nullopt, std::chrono::steady_clock::now()});
            index = seen_.size() - 1;
          }
          // A coroutine of its own lets the loop go on accepting while a silent connection is
          // held.
          asio::co_spawn(ctx_, handle(std::move(socket), std::move(script), index, mutex_, seen_),
                         asio::detached);
        }
      },
      asio::detached);
}

SlowListener::SlowListener(std::chrono::milliseconds hold) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
  // reads back. On Linux a backlog of 0 still leaves room for one waiting connection, and the
  // filler takes it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0)
    throw std::runtime_error("slow listener: cannot listen");
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0)
    throw std::runtime_error("slow listener: cannot fill the queue");
  thread_ = std::thread([this, hold] {
    std::this_thread::sleep_for(hold);
    // The first connection accepted is the filler's, which frees the queue. The loop ends when
    // accept4 fails, as it does after the destructor's shutdown.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
  });
}

SlowListener::~SlowListener() {
  ::shutdown(fd_, SHUT_RDWR);
  // Joined before the descriptors are closed, so the thread never uses a closed number. If `hold`
  // has not passed yet, this waits for the rest of it.
  thread_.join();
  ::close(fd_);
  ::close(filler_);
}

}  // namespace kvt_test
