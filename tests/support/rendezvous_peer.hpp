// A rendezvous server for the probes' tests, on 127.0.0.1 ports P and P-1: it answers each
// NatProbeRequest with a NatProbeReply carrying the source port it saw (or what the test
// scripted), on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kvt_common/rendezvous/envelope.hpp"

namespace kvt_test {

class FakeRendezvousServer {
 public:
  enum class Answer {
    Reply,    // a NatProbeReply
    Close,    // close without a reply
    Silent,   // read the request, then hold the connection without a word
  };
  // What the server does on one connection.
  struct Script {
    Answer answer = Answer::Reply;
    std::optional<std::int32_t> port;  // the port to report; the source port seen when none
    int body25_first = 0;              // envelopes of body 25 sent before the reply
    std::optional<kvt_common::rendezvous::ServerListUpdate> server_update;
  };
  // One connection as the server saw it.
  struct Seen {
    std::uint16_t server_port = 0;  // P or P-1
    boost::asio::ip::tcp::endpoint peer;
    std::optional<std::int32_t> serial;  // of the request, when one came
    std::chrono::steady_clock::time_point at;
  };

  FakeRendezvousServer();
  ~FakeRendezvousServer();
  FakeRendezvousServer(const FakeRendezvousServer&) = delete;
  FakeRendezvousServer& operator=(const FakeRendezvousServer&) = delete;

  // P; the second listener is on P - 1.
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:P".
  std::string address() const;

  // Scripts for the next connections, in order; once they are used up, `set_default`'s.
  void push(Script script);
  void set_default(Script script);

  std::vector<Seen> seen() const;
  std::size_t connections() const;
  // Waits until `n` connections were accepted; false after `limit`.
  bool wait_for_connections(std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void serve(boost::asio::ip::tcp::acceptor& acceptor);
  Script next_script();

  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptors_[2];
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  Script default_script_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A listener on 127.0.0.1 whose accept queue (of one) is full, so new connections are not
// answered; after `hold` the queue is emptied and a client's next try (about a second after its
// first) connects. Connections are accepted and closed from then on.
class SlowListener {
 public:
  explicit SlowListener(std::chrono::milliseconds hold = std::chrono::milliseconds(400));
  ~SlowListener();
  SlowListener(const SlowListener&) = delete;
  SlowListener& operator=(const SlowListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kvt_test
