// The WebSocket transport against a real WebSocket server (python3-websockets) on 127.0.0.1,
// plain and over TLS with a test CA, against a listening socket that never answers, and against
// a scripted server for the ways a connection can end that no real server shows on demand.
#include "kvt_common/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture_log.hpp"
#include "support/peers.hpp"

namespace asio = boost::asio;
namespace wsock = kvt_common::websocket;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sends the request path first (as text), then answers each message: "ping" pings, then sends
// "after-ping" and, once the pong has come back, "pong-seen"; "text" sends a text message;
// "empty" an empty binary one; "close" closes; anything else is echoed as binary. The path
// /forbidden is refused during the handshake; on /stall the server reads nothing.
constexpr const char* server_script = R"PY(
import asyncio, ssl, sys, websockets

async def handler(ws, path=None):
    if ws.path == "/stall":
        await asyncio.sleep(3600)
    await ws.send(ws.path)
    async for message in ws:
        if message == b"ping":
            pong = await ws.ping()
            await ws.send(b"after-ping")
            await pong
            await ws.send(b"pong-seen")
        elif message == b"text":
            await ws.send("h\u00e9llo")
        elif message == b"empty":
            await ws.send(b"")
        elif message == b"close":
            await ws.close()
        else:
            await ws.send(message)

async def refuse(path, headers):
    if path == "/forbidden":
        return (403, [], b"no\n")
    return None

async def main():
    context = None
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context,
                                process_request=refuse, max_size=None,
                                max_queue=1) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

using kvt_test::TempDir;

// The WebSocket server process, stopped by its pid.
class WsPeer {
 public:
  explicit WsPeer(const TempDir& dir, std::vector<std::string> args = {},
                  const char* script_text = server_script) {
    const std::string script = dir.file("server.py");
    std::ofstream(script) << script_text;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
  }
  ~WsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Drives one awaitable to its end and hands back its value. An exception from the coroutine
// reaches the completion handler, is rethrown there and comes out of io.run(), so the last line is
// reached only when out holds a value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // An optional, so that T needs no default constructor.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // A context whose run() has finished its work counts as stopped. Without restart() the second
  // call on the same io_ would return at once and leave out empty.
  io.restart();
  // Returns once no work is left, so the lambda's references to task and out stay valid for as
  // long as the coroutine runs.
  io.run();
  return std::move(*out);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Folds the three outcomes of a read into one string: a failure becomes "error: " plus its
// message, the end of the stream "<end>", and a message its raw bytes. A test can then compare any
// outcome with one EXPECT_EQ.
std::string frame_text(const kvt_common::Result<std::optional<Bytes>>& frame) {
  if (!frame) return "error: " + frame.error().message;
  if (!*frame) return "<end>";
  return text_of(**frame);
}

// The helpers each run one operation to its end on io_, so nothing moves on the connection between
// two calls; a ping, for example, can only be answered while a later call runs.
class WsTest : public ::testing::Test {
 protected:
  // The limit covers the handshake and is also kept by the transport as its send timeout, as the
  // send_timeout_ms() checks show.
  kvt_common::Result<wsock::WsTransport> open(const std::string& url, std::uint64_t ms = 5000) {
    return run(io_, wsock::open_ws_transport(url, ms));
  }
  std::string next(wsock::WsTransport& t) { return frame_text(run(io_, wsock::ws_next_frame(t))); }
  // ASSERT macros cannot be used in a function that returns a value, so this records the error
  // text with EXPECT and returns a bool for the caller to assert on.
  bool send(wsock::WsTransport& t, std::string_view payload) {
    auto r = run(io_, wsock::ws_send_bytes(t, bytes_of(payload)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.has_value();
  }

  asio::io_context io_;
  TempDir dir_;
};

TEST_F(WsTest, MessagesPingAndClose) {
  auto& logs = kvt_test::capture_logs();
  // The last check wants no log line at all from the transport, so whatever earlier tests logged
  // is dropped first.
  logs.clear();
  WsPeer peer(dir_);
  ASSERT_NE(peer.port(), 0);
  auto t = open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/id?x=1");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->peer_addr(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
  EXPECT_EQ(t->send_timeout_ms(), 5000u);
  EXPECT_FALSE(t->has_cipher());

  EXPECT_EQ(next(*t), "/ws/id?x=1") << "the server saw our path and query; text comes as bytes";
  // The length 5 is given because the data starts with a NUL, which would otherwise end the
  // string. The literal is split since "abc" would be read as further hex digits of \xFF.
  ASSERT_TRUE(send(*t, std::string("\x00\xFF" "abc", 5)));
  EXPECT_EQ(next(*t), std::string("\x00\xFF" "abc", 5));
  // The server compares with Python byte strings, so the command works only if send produced a
  // binary message; a text message would match no branch and simply be echoed.
  ASSERT_TRUE(send(*t, "text"));
  EXPECT_EQ(next(*t), "h\xC3\xA9llo");
  ASSERT_TRUE(send(*t, "empty"));
  EXPECT_EQ(next(*t), "");
  // The server's ping frame goes out ahead of "after-ping", so the first read has to step over it.
  // The server then holds "pong-seen" back until the pong arrives, so the second read succeeds
  // only if the client replied.
  ASSERT_TRUE(send(*t, "ping"));
  EXPECT_EQ(next(*t), "after-ping") << "the ping is not returned";
  EXPECT_EQ(next(*t), "pong-seen") << "the client answered the ping";
  ASSERT_TRUE(send(*t, ""));
  EXPECT_EQ(next(*t), "") << "an empty binary message goes out as one message";
  ASSERT_TRUE(send(*t, "close"));
  EXPECT_EQ(next(*t), "<end>");
  // The end is lasting: reading again after the close gives the end once more, not an error.
  EXPECT_EQ(next(*t), "<end>");
  EXPECT_TRUE(logs.messages_of("kvt_common::websocket").empty());
}

TEST_F(WsTest, PeerGoneWithoutCloseIsAnErrorAndLogged) {
  auto& logs = kvt_test::capture_logs();
  logs.clear();
  // std::in_place builds the peer inside the optional. A temporary copied in would stop the server
  // process when it was destroyed.
  std::optional<WsPeer> peer(std::in_place, dir_);
  auto t = open("ws://127.0.0.1:" + std::to_string(peer->port()) + "/ws/relay");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // Takes the one message already sent, so the next read meets the broken connection and not this
  // text.
  EXPECT_EQ(next(*t), "/ws/relay");
  peer.reset();  // killed: the TCP connection ends without a close handshake
  const std::string got = next(*t);
  EXPECT_TRUE(got.starts_with("error: WebSocket protocol error: ")) << got;
  const auto lines = logs.messages_of("kvt_common::websocket");
  ASSERT_EQ(lines.size(), 1u);
  // The log line is the error message without its leading "WebSocket protocol error: ", so putting
  // the prefix back must give exactly what the read returned.
  EXPECT_EQ("error: WebSocket protocol error: " + lines[0], got);
}

TEST_F(WsTest, HandshakeThatNeverCompletesTimesOut) {
  // A listening socket that nobody accepts on: TCP connects, the handshake waits forever.
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = std::chrono::steady_clock::now();
  auto t = open("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/id", 300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "deadline has elapsed");
  EXPECT_EQ(t.error().kind, kvt_common::ErrorKind::TimedOut);
  // The lower bound sits 10 ms under the 300 ms limit. The upper bound equals the fixture's
  // default of 5000 ms, so a limit that was ignored in favour of the default would show up here.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(WsTest, SendThatCannotCompleteTimesOut) {
  WsPeer peer(dir_);
  // The server library finishes the handshake before it calls the handler, so opening works even
  // on /stall and only the later sends can get stuck.
  auto t = open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/stall", 500);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->send_timeout_ms(), 500u);
  const Bytes big(16 << 20, 0x5A);
  std::optional<kvt_common::Error> failure;
  // The first sends may complete into socket buffers and the server's own queue. Twenty messages
  // of 16 MiB, 320 MiB in all, are far more than those hold, so some send must wait past 500 ms;
  // the loop ends at that one.
  for (int i = 0; i < 20 && !failure; ++i) {
    auto r = run(io_, wsock::ws_write_message(*t, big));
    if (!r) failure = r.error();
  }
  ASSERT_TRUE(failure.has_value()) << "the server stopped reading, yet every send completed";
  EXPECT_EQ(failure->message, "deadline has elapsed");
}

TEST_F(WsTest, OpeningFailures) {
  WsPeer peer(dir_);
  // Binding to port 0 yields an unused port. Once the acceptor is closed nobody listens there, so
  // a connection attempt is refused.
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    std::string url;
    const char* contains;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + closed_port + "/", "refused"},
      {"ws://127.0.0.1:" + std::to_string(peer.port()) + "/forbidden", ""},
      {"http://127.0.0.1:" + std::to_string(peer.port()) + "/", "URL error"},
      {"ftp://127.0.0.1/", "URL error"},
      {"ws:///path", "URL error"},
      {"not a url", "URL error"},
  };
  for (const auto& c : cases) {
    auto t = open(c.url);
    ASSERT_FALSE(t.has_value()) << c.url;
    EXPECT_NE(t.error().message.find(c.contains), std::string::npos)
        << c.url << ": " << t.error().message;
    // Each failure has to be reported for its own reason, not by waiting until the time limit runs
    // out.
    EXPECT_NE(t.error().message, "deadline has elapsed") << c.url;
  }
}

// A test CA and a server certificate for the name "localhost" only.
class WssTest : public WsTest {
 protected:
  // Makes two separate CAs and one server certificate signed by ca.pem. other.pem signs nothing
  // the server uses; it serves as the wrong trust root. Needs the openssl command line tool.
  void SetUp() override {
    const std::string d = dir_.file("");
    const std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
        "-subj '/CN=Other CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain, and && makes the first failing
    // command decide the status.
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
    // Must come after the certificates are made, because the server loads both files when it
    // starts.
    peer_.emplace(dir_, std::vector<std::string>{dir_.file("server.pem"), dir_.file("server.key")});
    ASSERT_NE(peer_->port(), 0);
  }
  // The variable belongs to the whole process, so it is removed lest later tests inherit this
  // trust root.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  // OpenSSL takes its default CA file from SSL_CERT_FILE, so call this before open().
  void trust(const char* ca) { ::setenv("SSL_CERT_FILE", dir_.file(ca).c_str(), 1); }

  // As a member of the derived class it is destroyed before dir_, so the server stops before its
  // directory object goes.
  std::optional<WsPeer> peer_;
};

TEST_F(WssTest, TrustedServerWithItsName) {
  trust("ca.pem");
  auto t = open("wss://localhost:" + std::to_string(peer_->port()) + "/ws/id");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // "localhost" may also resolve to IPv6, but the server listens on IPv4 only, so the connected
  // address must be the IPv4 one.
  EXPECT_EQ(t->peer_addr(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer_->port()));
  EXPECT_EQ(next(*t), "/ws/id");
  ASSERT_TRUE(send(*t, "ping"));
  EXPECT_EQ(next(*t), "after-ping");
  EXPECT_EQ(next(*t), "pong-seen");
  ASSERT_TRUE(send(*t, "close"));
  EXPECT_EQ(next(*t), "<end>");
}

TEST_F(WssTest, UnknownCaFails) {
  // The server still presents a certificate signed by ca.pem, so no chain to the only trusted root
  // can be built.
  trust("other.pem");
  auto t = open("wss://localhost:" + std::to_string(peer_->port()) + "/ws/id");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find("certificate verify failed"), std::string::npos)
      << t.error().message;
}

TEST_F(WssTest, WrongHostNameFails) {
  // The CA is the right one here, which leaves the name check as the only reason to fail. OpenSSL
  // reports it as part of certificate verification, hence the same error text as for an unknown
  // CA.
  trust("ca.pem");
  // The certificate names only "localhost", not the address.
  auto t = open("wss://127.0.0.1:" + std::to_string(peer_->port()) + "/ws/id");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find("certificate verify failed"), std::string::npos)
      << t.error().message;
}

// One connection on 127.0.0.1, over TLS when given a certificate and its key, for what no real
// server does on demand: the opening handshake answered by hand, then the bytes given in hex
// sent as they are, then the connection ended: "fin" ends TCP (over TLS without a close_notify),
// "notify" sends the TLS close_notify first, "rst" resets it (after a pause), "hold" waits for
// the client to end it, "stall" does nothing for a minute.
constexpr const char* scripted_peer = R"PY(
import base64, hashlib, os, socket, ssl, struct, sys, time

sent, ending = bytes.fromhex(sys.argv[1]), sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    conn = context.wrap_socket(conn, server_side=True)
request = b""
while b"\r\n\r\n" not in request:
    chunk = conn.recv(4096)
    if not chunk:
        sys.exit(0)
    request += chunk
key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n")
       if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n" + sent)
if ending == "hold":
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
elif ending == "stall":
    time.sleep(60)
elif ending == "notify":
    conn = conn.unwrap()
elif ending == "rst":
    time.sleep(0.3)  # a reset before the client has read the server's address fails the opening
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
if ending == "fin" and isinstance(conn, ssl.SSLSocket):
    os.close(conn.detach())  # the TLS session is dropped without a word
else:
    conn.close()
)PY";

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

namespace {

// How reads end when the server ends the connection, plain and over TLS: a close message is
// the end of the stream whatever happens to TCP and TLS after it; an error the client found in
// what the server sent is the one reported, whatever comes after it; and once the connection has
// ended, each later read is the end of the stream at once, its failure logged once.
TEST_F(WssTest, ReadsWhenTheServerEndsTheConnection) {
  trust("ca.pem");
  const std::string close_1000("\x88\x02\x03\xE8", 4);
  const std::string masked = std::string("\x82\x85\x01\x02\x03\x04", 6) + "igohn";
  const std::string reserved_bit = "\xC2\x05hello";
  const std::string bad_utf8 = "\x81\x02\xC3\x28";
  // A binary frame header that announces one byte over the client's 16 MiB message limit.
  const std::string too_big("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10);
  const std::string hello = "\x82\x05hello";
  const std::string masked_error = "error: WebSocket protocol error: The WebSocket frame was masked";
  const std::string reserved_error =
      "error: WebSocket protocol error: The WebSocket frame contained illegal reserved bits";
  const std::string utf8_error =
      "error: WebSocket protocol error: The WebSocket frame payload was not valid utf8";
  const std::string too_big_error =
      "error: WebSocket protocol error: The WebSocket message exceeded the locally configured "
      "limit";
  struct Case {
    bool tls;
    std::string sent;
    const char* ending;
    std::vector<std::string> reads;  // in order
    std::uint64_t limit_ms = 10000;  // of each read
  };
  const Case cases[] = {
      {true, close_1000, "fin", {"<end>"}},
      {true, close_1000, "notify", {"<end>"}},
      {false, close_1000, "fin", {"<end>"}},
      {false, close_1000, "rst", {"<end>"}},
      {true, hello + close_1000, "fin", {"hello", "<end>"}},
      {true, masked, "fin", {masked_error}},
      {true, reserved_bit, "fin", {reserved_error}},
      {true, bad_utf8, "fin", {utf8_error}},
      {true, bad_utf8, "hold", {utf8_error}},
      {true, bad_utf8, "stall", {utf8_error}, 500},
      {true, close_1000, "stall", {"<end>"}, 500},
      {false, masked, "fin", {masked_error}},
      {false, bad_utf8, "fin", {utf8_error}},
      {false, too_big, "fin", {too_big_error}},
      {true, too_big, "fin", {too_big_error}},
      {false, "", "fin", {"error: WebSocket protocol error: End of file"}},
      {false, hello, "rst", {"hello", "error: WebSocket protocol error: Connection reset by peer"}},
      {true, hello, "fin", {"hello", "error: WebSocket protocol error: stream truncated"}},
  };
  auto& logs = kvt_test::capture_logs();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "wss" : "ws") + ", sent " + hex_of(c.sent) + ", then " +
                 c.ending);
    logs.clear();
    std::vector<std::string> args{hex_of(c.sent), c.ending};
    if (c.tls) {
      args.push_back(dir_.file("server.pem"));
      args.push_back(dir_.file("server.key"));
    }
    WsPeer peer(dir_, args, scripted_peer);
    ASSERT_NE(peer.port(), 0);
    auto t = open(std::string(c.tls ? "wss" : "ws") + "://localhost:" +
                  std::to_string(peer.port()) + "/ws/id");
    ASSERT_TRUE(t.has_value()) << t.error().message;
    std::vector<std::string> logged;  // the lines the errors returned give
    for (const std::string& expected : c.reads) {
      const auto start = std::chrono::steady_clock::now();
      const std::string got = frame_text(run(io_, wsock::ws_next_frame_within(*t, c.limit_ms)));
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(c.limit_ms) + std::chrono::seconds(2));
      EXPECT_EQ(got, expected);
      const std::string prefix = "error: WebSocket protocol error: ";
      if (got.starts_with(prefix)) logged.push_back(got.substr(prefix.size()));
    }
    // The connection has ended: later reads are its end, at once and without a log line.
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(next(*t), "<end>");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_EQ(logs.messages_of("kvt_common::websocket"), logged);
  }
}

}  // namespace
