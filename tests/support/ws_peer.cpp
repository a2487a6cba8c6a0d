/*
 * Runs a Python WebSocket server as a child process and learns what it received from a log file in
 * a temporary directory. The constructor writes the script, starts it and waits for its port;
 * later queries reread the whole log.
 */
#include "support/ws_peer.hpp"

#include <fstream>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace kvt_test {

namespace {

// Hex keeps a payload's newlines from splitting a log line: text "hi" becomes "text 6869". Closing
// the log after each message flushes it for readers.
constexpr const char* server_script = R"PY(
import asyncio, sys, websockets

port, delay, log = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]

async def handler(ws, path=None):
    async for message in ws:
        kind = "binary" if isinstance(message, bytes) else "text"
        data = message if isinstance(message, bytes) else message.encode()
        with open(log, "a") as f:
            f.write(kind + " " + data.hex() + "\n")

async def hold(path, headers):
    if delay > 0:
        await asyncio.sleep(delay)
    return None

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, process_request=hold):
        await asyncio.Future()

asyncio.run(main())
)PY";

}  // namespace

WsMessageServer::WsMessageServer(std::uint16_t port, std::chrono::milliseconds handshake_delay)
    : port_(port != 0 ? port : free_tcp_port()) {
  const std::string script = dir_.file("server.py");
  std::ofstream(script) << server_script;
  // The script takes seconds, so 250 ms is passed as "0.250000".
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port_),
                               std::to_string(handshake_delay.count() / 1000.0),
                               dir_.file("messages.log")},
      dir_.file("server.out"));
  if (!wait_for_tcp_port("127.0.0.1", port_)) throw std::runtime_error("WebSocket server did not start");
}

std::vector<std::string> WsMessageServer::messages() const {
  std::vector<std::string> lines;
  // The log doesn't exist before the first message; the failed open then yields an empty list.
  std::ifstream in(dir_.file("messages.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WsMessageServer::wait_for_messages(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Counts messages since server start, not since this call. Checking before the deadline gives
  // even a zero limit one look.
  while (messages().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kvt_test
