// Frames through the framed TCP transport over loopback TCP against a bare blocking loop that
// writes and reads the same framed bytes on the same kind of socket, in one run: 16-byte and
// 64 KiB payloads, one direction (to a peer that discards what it reads) and ping-pong (to a
// peer that echoes). The peers are plain blocking threads, the same for both sides.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "kvt_common/net/tcp.hpp"

namespace asio = boost::asio;
namespace bc = kvt_common::bytes_codec;

namespace {

// A loopback listener whose connections are each served by a detached thread: `echo` sends
// every byte back, otherwise they are read and dropped.
std::uint16_t start_peer(bool echo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd, echo] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c, echo] {
        std::vector<char> buf(1 << 17);
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
          if (!echo) continue;
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(c, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

std::uint16_t sink_port() {
  static const std::uint16_t port = start_peer(false);
  return port;
}
std::uint16_t echo_port() {
  static const std::uint16_t port = start_peer(true);
  return port;
}

int bare_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::terminate();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The bare loop: encode into a buffer, write it whole; for ping-pong read until the codec has
// the frame back.
void run_bare(benchmark::State& state, std::uint16_t port, bool ping_pong) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  const int fd = bare_connect(port);
  bc::FrameCodec codec;
  bc::ByteBuffer out(8192), in(8192);
  for (auto _ : state) {
    if (!codec.encode(bc::as_bytes(payload), out)) std::terminate();
    if (!write_all(fd, out.data(), out.size())) std::terminate();
    out.clear();
    if (ping_pong) {
      for (;;) {
        auto frame = codec.decode(in);
        if (!frame) std::terminate();
        if (frame->has_value()) {
          benchmark::DoNotOptimize((*frame)->data());
          break;
        }
        in.reserve(1);
        auto space = in.free_space();
        const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
        if (n <= 0) std::terminate();
        in.commit(static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0) * (ping_pong ? 2 : 1));
}

asio::awaitable<void> transport_loop(benchmark::State& state, kvt_common::tcp::TcpTransport& t,
                                     const std::string& payload, bool ping_pong) {
  for (auto _ : state) {
    if (!co_await t.send_bytes(bc::as_bytes(payload))) std::terminate();
    if (ping_pong) {
      auto frame = co_await t.next_frame();
      if (!frame || !frame->has_value()) std::terminate();
      benchmark::DoNotOptimize((*frame)->data());
    }
  }
}

void run_transport(benchmark::State& state, std::uint16_t port, bool ping_pong) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  asio::io_context ctx(1);
  std::optional<kvt_common::tcp::TcpTransport> transport;
  asio::co_spawn(
      ctx,
      [](std::uint16_t p, std::optional<kvt_common::tcp::TcpTransport>* out)
          -> asio::awaitable<void> {
        auto r = co_await kvt_common::socket_client::connect_framed_tcp(
            "127.0.0.1:" + std::to_string(p), std::nullopt, 2000);
        if (!r) std::terminate();
        out->emplace(std::move(*r));
      }(port, &transport),
      asio::detached);
  ctx.run();
  ctx.restart();
  asio::co_spawn(ctx, transport_loop(state, *transport, payload, ping_pong), asio::detached);
  ctx.run();
  state.SetBytesProcessed(state.iterations() * state.range(0) * (ping_pong ? 2 : 1));
}

void BM_OneWay_Bare(benchmark::State& state) { run_bare(state, sink_port(), false); }
void BM_OneWay_TcpTransport(benchmark::State& state) { run_transport(state, sink_port(), false); }
void BM_PingPong_Bare(benchmark::State& state) { run_bare(state, echo_port(), true); }
void BM_PingPong_TcpTransport(benchmark::State& state) {
  run_transport(state, echo_port(), true);
}

}  // namespace

BENCHMARK(BM_OneWay_Bare)->Arg(16)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_OneWay_TcpTransport)->Arg(16)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_PingPong_Bare)->Arg(16)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_PingPong_TcpTransport)->Arg(16)->Arg(64 << 10)->UseRealTime();
