// A WebSocket server (Debian's python3-websockets) on 127.0.0.1 for tests of the code that opens
// or uses WebSocket streams: it writes one line per message it receives ("binary <hex>" or
// "text <hex>") to a file, and can hold every opening handshake for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.hpp"

namespace kvt_test {

class WsMessageServer {
 public:
  // On `port` (a free one when 0), each handshake held for `handshake_delay`.
  explicit WsMessageServer(std::uint16_t port = 0,
                           std::chrono::milliseconds handshake_delay = std::chrono::milliseconds(0));

  std::uint16_t port() const { return port_; }
  // The lines written so far, one per message received.
  std::vector<std::string> messages() const;
  // Waits until `n` messages were received; false after `limit`.
  bool wait_for_messages(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TempDir dir_{"kvt-ws"};
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

}  // namespace kvt_test
