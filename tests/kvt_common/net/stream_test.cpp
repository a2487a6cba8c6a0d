// The transport stream on framed TCP (against a scripted loopback peer, where the bytes on the
// wire are the point) and on WebSocket (against python3-websockets): what an envelope looks like
// on each, reads under a time limit, the local address, and the key wipe on drop.
#include "kvt_common/net/stream.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvt_common/bytes_codec.hpp"
#include "kvt_common/net/frame_cipher.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "support/capture_log.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "support/seams.hpp"
#include "support/ws_peer.hpp"

namespace asio = boost::asio;
namespace bc = kvt_common::bytes_codec;
namespace rv = kvt_common::rendezvous;
namespace st = kvt_common::stream;
using kvt_common::Result;
using kvt_test::run_until_done;
using namespace std::chrono_literals;

namespace {

// Builds the expected wire bytes with the codec itself, for scripts and for comparisons with what
// a peer received.
std::string frame(std::string_view payload) {
  bc::ByteBuffer buf;
  EXPECT_TRUE(bc::FrameCodec().encode(bc::as_bytes(payload), buf));
  return std::string(bc::as_text(buf.view()));
}

// A listening socket on 127.0.0.1 at a free port, which lands in `port`.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // sin_port stays 0, so the kernel picks the port and getsockname reports it.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One connection on 127.0.0.1: sends its script (pieces with pauses before them), then keeps
// what the client sends until the client closes.
class ScriptedPeer {
 public:
  // The pause comes before the bytes, so a script can begin with silence or split a frame in time.
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };

  // The thread starts after fd_ and port_ are set, so it can read them without a lock. Whatever it
  // shares later is atomic or guarded by mutex_.
  explicit ScriptedPeer(std::vector<Piece> script = {}, bool close_after_script = false) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, script = std::move(script), close_after_script] {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      // Reached when the destructor shuts the listening socket down with no client ever connected.
      if (c < 0) return;
      peer_port_ = ntohs(peer.sin_port);
      for (const Piece& p : script) {
        std::this_thread::sleep_for(p.pause);
        (void)::send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      }
      // Closes the sending direction alone: the client sees the end of the stream, while the loop
      // below can still receive what it sends.
      if (close_after_script) ::shutdown(c, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        // The lock is taken per chunk, after recv, so a reader is not blocked while the peer waits
        // for data.
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      // Set after the last append, so a test that sees it true also finds the received bytes
      // complete.
      closed_ = true;
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joining waits for the client to close, because the receive loop has no other regular end.
    // Streams are therefore declared after their peer, so they are destroyed first.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t peer_port() const { return peer_port_; }
  // What the client sent, once it has closed the connection.
  std::string received_after_close() {
    // Waits up to 500 times 10 ms, about 5 seconds. After that it returns what has arrived so far,
    // and the caller's comparison shows the difference.
    for (int i = 0; i < 500 && !closed_; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Stays 0 until the connection is accepted, which lets a test poll for it.
  std::atomic<std::uint16_t> peer_port_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A WebSocket server that breaks the protocol on demand, which no real server does: one
// connection on 127.0.0.1, the opening handshake answered by hand, then `after_handshake` sent
// as raw bytes, and the connection kept open until the client closes it.
class RawWsPeer {
 public:
  explicit RawWsPeer(std::string after_handshake) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, after = std::move(after_handshake)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Published so that the destructor can end a connection the client keeps open. The thread
      // does not close this descriptor: the destructor may still call shutdown on it, and a closed
      // number could by then belong to another socket.
      conn_ = c;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The raw bytes go out in the same send as the handshake reply, so the client may receive
      // them while still reading the HTTP head and must not lose them.
      const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " + accept_key(request) + "\r\n\r\n" + after;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Reads and drops all input, a close frame included, without answering. The loop ends when
      // the client closes the TCP connection itself.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      closed_ = true;
    });
  }
  ~RawWsPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // This shutdown makes the blocked recv return, so the join below ends even if the test failed
    // with the client still connected.
    if (const int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);  // a client that never closes
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // Whether the client closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) const {
    // The steady clock is unaffected by changes to the system time. The flag is read once more
    // after the loop, so a close right at the limit still counts.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return closed_;
  }

 private:
  // Sec-WebSocket-Accept for the request's Sec-WebSocket-Key (RFC 6455, section 4.2.2).
  static std::string accept_key(const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    // Without the key the accept value is empty, and the client should reject the handshake rather
    // than leave the test waiting.
    if (at == std::string::npos) return "";
    const std::size_t from = at + name.size();
    const std::string key = request.substr(from, request.find("\r\n", from) - from) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // SHA-1 gives 20 bytes, which become 28 base64 characters. The 64-byte text buffer has room
    // for these and for the terminating zero, which EVP_EncodeBlock writes but leaves out of its
    // returned length.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// A python3-websockets server on 127.0.0.1, over TLS when given a certificate and its key. The
// request path says what to send and when: "/at/<ms>/<text>/<ms>/<text>...", each time counted
// from the opening; the connection then stays open until the client ends it.
class ScheduledWsServer {
 public:
  explicit ScheduledWsServer(const kvt_test::TestPki* pki = nullptr)
      : port_(kvt_test::free_tcp_port()) {
    const std::string script = dir_.file("server.py");
    std::ofstream(script) << R"PY(
import asyncio, ssl, sys, websockets

port = int(sys.argv[1])
context = None
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])

async def handler(ws, path=None):
    loop = asyncio.get_running_loop()
    start = loop.time()
    parts = ws.path.split("/")[2:]
    for at, text in zip(parts[0::2], parts[1::2]):
        delay = start + int(at) / 1000 - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        await ws.send(text.encode())
    await ws.wait_closed()

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context):
        await asyncio.Future()

asyncio.run(main())
)PY";
    std::vector<std::string> argv{"/usr/bin/python3", script, std::to_string(port_)};
    if (pki != nullptr) {
      argv.push_back(pki->server_cert);
      argv.push_back(pki->server_key);
    }
    process_ = std::make_unique<kvt_test::Process>(argv, dir_.file("server.out"));
    EXPECT_TRUE(kvt_test::wait_for_tcp_port("127.0.0.1", port_)) << "the server did not start";
  }

  std::uint16_t port() const { return port_; }

 private:
  kvt_test::TempDir dir_{"kvt-ws-at"};
  std::uint16_t port_;
  std::unique_ptr<kvt_test::Process> process_;
};

// Points the TLS client's default verify paths at one CA for the life of a test, then puts back
// what the environment held.
struct TrustOnly : kvt_test::ScopedEnv {
  explicit TrustOnly(const std::string& ca_file) : ScopedEnv("SSL_CERT_FILE", ca_file) {}
};

// Opens a framed TCP connection to a local peer and moves it into the stream, which owns it from
// then on and closes it when destroyed.
st::TransportStream tcp_stream(asio::io_context& ctx, std::uint16_t port) {
  auto t = run_until_done(ctx, kvt_common::socket_client::connect_framed_tcp(
                                   "127.0.0.1:" + std::to_string(port), std::nullopt, 5000));
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return st::TransportStream(std::move(*t));
}

// A small envelope with a body, for comparison with the empty one. The serial makes its bytes
// predictable.
rv::RendezvousEnvelope nat_request(std::int32_t serial) {
  rv::RendezvousEnvelope e;
  e.set_body<rv::nat_probe_request_field>().serial = serial;
  return e;
}

}  // namespace

TEST(TransportStreamTest, EnvelopesGoOutOnePerFrameOnTcpAndAnEmptyOneIsTheLoneHeaderByte) {
  ScriptedPeer peer;
  asio::io_context ctx(1);
  {
    // The stream lives in an inner scope because the peer reports what it received once the client
    // has closed.
    st::TransportStream stream = tcp_stream(ctx, peer.port());
    EXPECT_TRUE(stream.is_tcp());
    EXPECT_TRUE(run_until_done(ctx, st::send_envelope(stream, rv::RendezvousEnvelope{})));
    EXPECT_TRUE(run_until_done(ctx, st::send_envelope(stream, nat_request(3))));
  }
  const auto request = rv::write_envelope(nat_request(3));
  ASSERT_TRUE(request);
  // The zero byte is built with a count because the literal "\0" would convert to an empty string.
  // The empty envelope therefore still takes one byte on TCP, followed directly by the second
  // frame.
  const std::string expected =
      std::string(1, '\0') + frame(bc::as_text(bc::ByteView(request->data(), request->size())));
  EXPECT_EQ(peer.received_after_close(), expected);
}

TEST(TransportStreamTest, EnvelopesGoOutAsBinaryMessagesOnWebSocketAndAnEmptyOneIsEmpty) {
  kvt_test::WsMessageServer server;
  asio::io_context ctx(1);
  auto ws = run_until_done(ctx, kvt_common::websocket::open_ws_transport(
                                    "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id",
                                    5000));
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  st::TransportStream stream(std::move(*ws));
  EXPECT_TRUE(stream.is_websocket());
  EXPECT_TRUE(run_until_done(ctx, st::send_envelope(stream, rv::RendezvousEnvelope{})));
  EXPECT_TRUE(run_until_done(ctx, st::send_envelope(stream, nat_request(3))));
  ASSERT_TRUE(server.wait_for_messages(2));
  // The server lists each message as its kind, a space and the payload in hex. Nothing follows the
  // space for the empty envelope: the message boundary belongs to WebSocket, so no header byte is
  // needed.
  EXPECT_EQ(server.messages(), (std::vector<std::string>{"binary ", "binary a201020803"}));
  // The server never answers: the read under a limit gives none, as on framed TCP.
  auto next = run_until_done(ctx, st::next_with_timeout(stream, 200));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_FALSE(next->has_value());
}

TEST(TransportStreamTest, ASilentServerGivesNoneAfterTheLimit) {
  ScriptedPeer peer;
  asio::io_context ctx(1);
  st::TransportStream stream = tcp_stream(ctx, peer.port());
  const auto start = std::chrono::steady_clock::now();
  auto next = run_until_done(ctx, st::next_with_timeout(stream, 300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(next.has_value()) << next.error().message;
  // Running out of time is not an error: the outer result holds a value and the inner one is
  // empty.
  EXPECT_FALSE(next->has_value());
  // The lower bound catches a read that gives up early, the upper one a read that ignores its
  // limit. The wide gap leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(TransportStreamTest, AFrameSplitAcrossTheLimitComesWholeOnTheNextCall) {
  const std::string whole = frame("split across the limit");
  // The first 7 bytes arrive at once and cannot hold the whole 22-character payload. The rest
  // follows after 600 ms, well past the 200 ms limit of the first read.
  ScriptedPeer peer({{0ms, whole.substr(0, 7)}, {600ms, whole.substr(7)}, {0ms, frame("next")}});
  asio::io_context ctx(1);
  st::TransportStream stream = tcp_stream(ctx, peer.port());
  auto first = run_until_done(ctx, st::next_with_timeout(stream, 200));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first->has_value()) << "the limit passed inside the frame";

  // The first read must leave its 7 bytes buffered for this one. If it dropped them, the remaining
  // bytes would be taken for the start of a frame and decoding would go wrong.
  auto second = run_until_done(ctx, st::next_with_timeout(stream, 5000));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(std::string((*second)->begin(), (*second)->end()), "split across the limit");
  // The "next" frame has no pause before it and may arrive together with the end of the previous
  // one, so the surplus has to stay in the buffer too.
  auto third = run_until_done(ctx, st::next_with_timeout(stream, 5000));
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ(std::string((*third)->begin(), (*third)->end()), "next");
}

// A closed stream and an expired limit give the same empty result, so the elapsed time tells them
// apart: under 4 seconds, where the limit would take 5.
TEST(TransportStreamTest, TheEndOfTheStreamIsNone) {
  ScriptedPeer peer({{0ms, frame("last")}}, true);
  asio::io_context ctx(1);
  st::TransportStream stream = tcp_stream(ctx, peer.port());
  auto last = run_until_done(ctx, st::next_with_timeout(stream, 5000));
  ASSERT_TRUE(last.has_value() && last->has_value());
  const auto start = std::chrono::steady_clock::now();
  auto end = run_until_done(ctx, st::next_with_timeout(stream, 5000));
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_FALSE(end->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the end, not the limit";
}

TEST(TransportStreamTest, LocalAddressIsTheLocalEndOfTheTcpConnection) {
  ScriptedPeer peer;
  asio::io_context ctx(1);
  st::TransportStream stream = tcp_stream(ctx, peer.port());
  EXPECT_TRUE(run_until_done(ctx, st::send_envelope(stream, rv::RendezvousEnvelope{})));
  // The client's connect can finish while the connection still waits in the backlog, so the peer
  // may not have recorded the port yet. The wait is at most 200 times 5 ms.
  for (int i = 0; i < 200 && peer.peer_port() == 0; ++i) std::this_thread::sleep_for(5ms);
  const auto local = st::local_addr(stream);
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  // The port the client reports for itself is the one the peer saw as the source of the
  // connection, which rules out the listening port being returned by mistake.
  EXPECT_EQ(local.port(), peer.peer_port());
}

namespace {

// At namespace scope because the observer is a plain function and cannot capture a local of the
// test.
std::vector<std::vector<std::uint8_t>> dropped_ciphers;

void record_dropped_cipher(std::span<const std::uint8_t> bytes) {
  // Copies the bytes, since the span does not own them and the memory goes away with the cipher.
  dropped_ciphers.emplace_back(bytes.begin(), bytes.end());
}

}  // namespace

TEST(TransportStreamTest, DroppingAStreamWipesItsCipherKey) {
  ScriptedPeer with_cipher;
  ScriptedPeer without_cipher;
  asio::io_context ctx(1);
  kvt_common::FrameCipher::Key key;
  // Gives the key nonzero bytes that count up from 0xC0, so neither the zero check nor the search
  // at the end can pass because the key was blank to begin with.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
  dropped_ciphers.clear();  // left from an earlier run of this test in the same program
  st::detail::set_cipher_drop_observer(record_dropped_cipher);
  {
    // The control case: a stream without a cipher must not call the observer, otherwise a later
    // entry would prove nothing.
    st::TransportStream stream = tcp_stream(ctx, without_cipher.port());
  }
  EXPECT_TRUE(dropped_ciphers.empty()) << "nothing to wipe without a cipher";
  {
    st::TransportStream stream = tcp_stream(ctx, with_cipher.port());
    stream.tcp()->set_cipher(kvt_common::FrameCipher(key));
    st::TransportStream moved = std::move(stream);  // the key travels with the transport
  }
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would keep
  // the observer installed for the tests after it.
  st::detail::set_cipher_drop_observer(nullptr);
  ASSERT_FALSE(dropped_ciphers.empty());
  const std::vector<std::uint8_t>& bytes = dropped_ciphers.back();
  ASSERT_GE(bytes.size(), key.size());
  // The key sits at the front of the reported bytes, and that part must be zero. The search below
  // covers the whole range, so a second copy of the key further back fails the test too.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + key.size()),
            std::vector<std::uint8_t>(key.size(), 0));
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), key.begin(), key.end()), bytes.end());
}

TEST(TransportStreamTest, AWebSocketReadKeepsItsLimitWhateverTheServerSends) {
  // Each server completes the opening handshake, sends its bytes and keeps the connection open
  // without ever answering the client's close: the read must end at its limit anyway, with the
  // client's protocol error, which ends the connection, or, when nothing broke the protocol,
  // with none and no log line, the connection left open.
  const std::string masked_hello = std::string("\x82\x85\x01\x02\x03\x04", 6) + "igohn";
  struct Case {
    const char* name;
    std::string sent;
    std::string result;  // "<none>" or the error text
  };
  const Case cases[] = {
      {"a masked frame", masked_hello,
       "WebSocket protocol error: The WebSocket frame was masked"},
      {"a reserved bit set", "\xC2\x05hello",
       "WebSocket protocol error: The WebSocket frame contained illegal reserved bits"},
      {"a text message that is not UTF-8", "\x81\x02\xC3\x28",
       "WebSocket protocol error: The WebSocket frame payload was not valid utf8"},
      {"nothing", "", "<none>"},
  };
  auto& logs = kvt_test::capture_logs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    RawWsPeer peer(c.sent);
    asio::io_context ctx(1);
    auto ws = run_until_done(ctx, kvt_common::websocket::open_ws_transport(
                                      "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id",
                                      5000));
    ASSERT_TRUE(ws.has_value()) << ws.error().message;
    std::optional<st::TransportStream> stream(std::in_place, std::move(*ws));

    const auto start = std::chrono::steady_clock::now();
    auto next =
        run_until_done(ctx, st::next_with_timeout(*stream, 700), std::chrono::seconds(120));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    const std::string got = !next ? next.error().message
                            : *next ? "frame of " + std::to_string((*next)->size()) + " bytes"
                                    : "<none>";
    EXPECT_EQ(got, c.result);

    const auto lines = logs.messages_of("kvt_common::websocket");
    if (next) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      // Only the limit passed: the connection stays open until the stream is dropped.
      EXPECT_FALSE(peer.closed_within(300ms)) << "a healthy connection was ended";
      stream.reset();
      EXPECT_TRUE(peer.closed_within(5s)) << "the dropped stream stays open";
      // The read it left running ends with it, and nothing of it stays behind on the runtime.
      ctx.restart();
      ctx.run_for(5s);
      EXPECT_TRUE(ctx.stopped()) << "work left on the runtime";
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ("WebSocket protocol error: " + lines[0], got);
    EXPECT_TRUE(peer.closed_within(5s)) << "the connection stays open";
    // The connection is over: a later read does not wait for anything.
    const auto later_start = std::chrono::steady_clock::now();
    (void)run_until_done(ctx, st::next_with_timeout(*stream, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - later_start, 5s);
  }
}

TEST(TransportStreamTest, AnExpiredLimitLeavesAWebSocketStreamOpenForTheNextMessage) {
  // Each step is one read under a limit; "<none>" when the limit is to pass first. The server
  // sends on its own schedule, counted from the opening.
  struct Step {
    std::uint64_t limit_ms;
    const char* expected;
  };
  struct Case {
    const char* name;
    const char* schedule;
    std::chrono::milliseconds wait_before;  // after the opening, with nothing read
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a message after a read that ran out of time", "/at/500/late", 0ms,
       {{100, "<none>"}, {2000, "late"}}},
      {"two messages, each after a read that ran out of time", "/at/300/one/700/two", 0ms,
       {{100, "<none>"}, {2000, "one"}, {100, "<none>"}, {2000, "two"}}},
      {"limit 0 before the messages arrive", "/at/200/a/200/b/300/c", 0ms,
       {{0, "<none>"}, {2000, "a"}, {2000, "b"}, {0, "<none>"}, {2000, "c"}}},
      {"limit 0 with the messages already there", "/at/0/a/0/b/0/c", 500ms,
       {{0, "a"}, {0, "b"}, {0, "c"}, {0, "<none>"}}},
  };
  kvt_test::TempDir pki_dir("kvt-ws-pki");
  const kvt_test::TestPki pki = kvt_test::make_test_pki(pki_dir.path());
  TrustOnly trust(pki.ca_cert);
  auto& logs = kvt_test::capture_logs();
  for (const bool secure : {false, true}) {
    ScheduledWsServer server(secure ? &pki : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(secure ? "wss: " : "ws: ") + c.name);
      logs.clear();
      asio::io_context ctx(1);
      const std::string url = std::string(secure ? "wss" : "ws") + "://localhost:" +
                              std::to_string(server.port()) + c.schedule;
      auto ws = run_until_done(ctx, kvt_common::websocket::open_ws_transport(url, 5000));
      ASSERT_TRUE(ws.has_value()) << ws.error().message;
      st::TransportStream stream(std::move(*ws));
      std::this_thread::sleep_for(c.wait_before);
      for (const Step& step : c.steps) {
        auto next = run_until_done(ctx, st::next_with_timeout(stream, step.limit_ms));
        const std::string got = !next ? "error: " + next.error().message
                                : *next ? std::string((*next)->begin(), (*next)->end())
                                        : "<none>";
        EXPECT_EQ(got, step.expected) << "read limited to " << step.limit_ms << " ms";
      }
      EXPECT_TRUE(logs.messages_of("kvt_common::websocket").empty());
    }
  }
}
