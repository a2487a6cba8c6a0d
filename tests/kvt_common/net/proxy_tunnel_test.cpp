// Tunnels through real proxies started here on loopback (squid for HTTP CONNECT, stunnel in
// front of squid for HTTPS, microsocks for SOCKS5), and through a scripted proxy for the replies
// no real proxy gives on demand. Every tunnel ends at an echo server, so a frame sent comes back.
#include "kvt_common/net/proxy.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "kvt_common/bytes_codec.hpp"
#include "support/capture_log.hpp"
#include "support/peers.hpp"
#include "support/proxy_peers.hpp"
#include "support/run_task.hpp"
#include "support/seams.hpp"

namespace asio = boost::asio;
namespace bc = kvt_common::bytes_codec;
namespace px = kvt_common::proxy;
using kvt_common::Result;
using kvt_common::tcp::TcpTransport;
using kvt_test::run_until_done;

namespace {

using kvt_test::Microsocks;
using kvt_test::Squid;
using kvt_test::Stunnel;

// Wraps the payload in the codec's framing, so a scripted proxy can send bytes that a transport's
// next_frame() will decode.
std::string frame(std::string_view payload) {
  bc::ByteBuffer buf;
  EXPECT_TRUE(bc::FrameCodec().encode(bc::as_bytes(payload), buf));
  return std::string(bc::as_text(buf.view()));
}

// A proxy that reads the request head, answers with `reply` in one write, then closes
// (`close_after`), echoes, or holds the connection until the test ends.
struct ScriptedProxy {
  enum class After { Close, Echo, Hold };
  int fd = -1;
  std::uint16_t port = 0;
  // Filled by the thread before it replies, so a test reads it after the client has received the
  // reply. By then the thread no longer appends to it.
  std::string request;
  std::thread thread;
  // Polled by the thread in Hold mode and set by the destructor. It is atomic because the two
  // sides run on different threads.
  std::atomic<bool> done{false};

  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once: the kernel queues the connection until the thread accepts it. The address leaves
  // sin_port at zero, which asks the kernel for a free port, and getsockname then reads back the
  // one chosen.
  ScriptedProxy(std::string reply, After after, bool answer = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread captures this and uses fd, request and done, so it starts last, once the socket
    // and port are set, and the object must outlive it. The reply is moved in because the
    // constructor's parameter is gone when the thread sends it.
    thread = std::thread([this, reply = std::move(reply), after, answer] {
      // One connection is accepted per object, so a test that connects several times needs a new
      // proxy for each attempt. The call fails when the destructor shuts the listening socket down
      // before a client came, and the thread then ends.
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // The request head may arrive in several pieces, so reading goes on until the blank line. A
      // client that closes early ends the loop as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // With an empty reply this sends nothing, so Close mode then shows the client a bare end of
      // stream. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
      // SIGPIPE that would end the test program.
      if (answer) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (after == After::Echo) {
        // Echoing ends when the client closes its side. A transport must therefore be destroyed
        // before the proxy, whose destructor joins this thread; declaring the proxy first gives
        // that order.
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
          ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      } else if (after == After::Hold) {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(c);
    });
  }
  // The order matters: the flag ends a Hold, the shutdown wakes a thread still waiting in accept,
  // and the join comes before the close because the thread uses fd until it ends.
  ~ScriptedProxy() {
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Runs the connection to its end on the caller's context and returns the outcome, so temporaries
// passed as endpoint and target live as long as the operation that refers to them.
Result<TcpTransport> connect(asio::io_context& ctx, const px::ProxyEndpoint& endpoint,
                             const std::string& target) {
  return run_until_done(ctx, px::connect_via_proxy(endpoint, target, std::nullopt));
}

// The default limit is ten seconds; the time limit test passes 300 ms instead.
px::ProxyEndpoint endpoint(const std::string& url, std::uint64_t timeout_ms = 10000) {
  auto e = px::ProxyEndpoint::from_url(url, timeout_ms);
  EXPECT_TRUE(e) << url << ": " << (e ? "" : e.error().message());
  return *e;
}

std::string target(const kvt_test::EchoServer& echo) {
  return "127.0.0.1:" + std::to_string(echo.port());
}

// A frame through the tunnel and back from the echo server.
void expect_round_trip(asio::io_context& ctx, Result<TcpTransport>& t) {
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(run_until_done(ctx, t->send_bytes(bc::as_bytes("through the tunnel"))));
  auto back = run_until_done(ctx, t->next_frame());
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(std::string((*back)->begin(), (*back)->end()), "through the tunnel");
}

// Success becomes the word "connected", so one string comparison covers both outcomes and a tunnel
// that opens unexpectedly shows up plainly in the failure text.
std::string error_of(const Result<TcpTransport>& t) {
  return t ? std::string("connected") : t.error().message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP CONNECT through squid

TEST(HttpProxyTest, ConnectWithoutAuthCarriesFrames) {
  auto& logs = kvt_test::capture_logs();
  kvt_test::EchoServer echo;
  Squid squid;
  asio::io_context ctx(1);
  auto t = connect(ctx, endpoint("http://127.0.0.1:" + std::to_string(squid.port)), target(echo));
  expect_round_trip(ctx, t);
  EXPECT_EQ(t->local_addr().address(), asio::ip::make_address("127.0.0.1"));
  // The whole list is compared, so a message added, dropped or reordered under this log target
  // fails the test.
  EXPECT_EQ(logs.messages_of("kvt_common::proxy"),
            (std::vector<std::string>{"Connect to proxy server", "Resolving socket address",
                                      "Connect to remote http proxy server: 127.0.0.1:" +
                                          std::to_string(squid.port)}));
  for (const auto& e : logs.entries())
    if (e.target == "kvt_common::proxy") {
      EXPECT_EQ(e.level, kvt_common::log::Level::Info);
      EXPECT_EQ(e.file, "libs/kvt_common/src/proxy.cpp");
    }
}

// Missing and wrong credentials both give 407. The right ones must work whether they come from the
// URL or from with_credentials.
TEST(HttpProxyTest, BasicAuthIsRequiredAndAccepted) {
  kvt_test::EchoServer echo;
  Squid squid(/*auth=*/true);
  asio::io_context ctx(1);
  const std::string base = "127.0.0.1:" + std::to_string(squid.port);
  EXPECT_EQ(error_of(connect(ctx, endpoint("http://" + base), target(echo))),
            "The HTTP code is not equal 200: 407");
  EXPECT_EQ(error_of(connect(ctx, endpoint("http://alice:wrong@" + base), target(echo))),
            "The HTTP code is not equal 200: 407");
  auto from_url = connect(ctx, endpoint("http://alice:s3cret@" + base), target(echo));
  expect_round_trip(ctx, from_url);
  auto from_record = connect(ctx, endpoint("http://" + base).with_credentials("alice", "s3cret"),
                             target(echo));
  expect_round_trip(ctx, from_record);
}

// A bare "%" in the password is no escape: squid receives the Basic credential of "alice:p%ss"
// and checks it against a password file that holds "p%ss". The percent-encoded form is another
// password.
TEST(HttpProxyTest, BarePercentInThePasswordReachesTheProxyAsTyped) {
  kvt_test::EchoServer echo;
  Squid squid(/*auth=*/true, "127.0.0.1", "p%ss");
  asio::io_context ctx(1);
  const std::string base = "127.0.0.1:" + std::to_string(squid.port);
  const px::ProxyEndpoint typed = endpoint("http://alice:p%ss@" + base);
  EXPECT_EQ(typed.credentials(), (px::ProxyCredentials{"alice", "p%ss"}));
  {
    auto t = connect(ctx, typed, target(echo));
    expect_round_trip(ctx, t);
  }
  EXPECT_EQ(error_of(connect(ctx, endpoint("http://alice:p%25ss@" + base), target(echo))),
            "The HTTP code is not equal 200: 407");
  // What squid received: it logs a tunnel's request headers once the tunnel has ended.
  std::string tunnel;
  // The entry appears some time after the tunnel closes, so the log is read up to 100 times with
  // 50 ms between tries, about five seconds in all.
  for (int i = 0; i < 100 && tunnel.empty(); ++i) {
    const std::string log = squid.access_log();
    // Matching the successful tunnel skips the entry of the attempt refused with 407. The text
    // kept runs from the match to the end of that line.
    const std::size_t at = log.find(" TCP_TUNNEL/200 ");
    if (at != std::string::npos)
      tunnel = log.substr(at, log.find('\n', at) - at);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The user name shows that squid accepted the login. In the header check below, the doubled
  // backslashes match the line end as squid logs it, as the visible characters \r\n.
  EXPECT_NE(tunnel.find(" alice "), std::string::npos) << tunnel;
  // base64 of "alice:p%ss"
  EXPECT_NE(tunnel.find("[Proxy-Authorization: Basic YWxpY2U6cCVzcw==\\r\\n"), std::string::npos)
      << tunnel;
}

// Squid itself refuses this port, so no server has to listen behind it.
TEST(HttpProxyTest, ForbiddenTargetIs403) {
  Squid squid;
  asio::io_context ctx(1);
  EXPECT_EQ(error_of(connect(ctx, endpoint("http://127.0.0.1:" + std::to_string(squid.port)),
                             "127.0.0.1:" + std::to_string(squid.forbidden_port))),
            "The HTTP code is not equal 200: 403");
}

// A bracketed IPv6 proxy address is an ordinary setting that connects.
TEST(HttpProxyTest, ProxyAtABracketedIpv6Address) {
  kvt_test::EchoServer echo;
  Squid squid(false, "::1");
  asio::io_context ctx(1);
  auto t = connect(ctx, endpoint("http://[::1]:" + std::to_string(squid.port)), target(echo));
  expect_round_trip(ctx, t);
  // The target is an IPv4 address, so a local address of ::1 shows that this socket leads to the
  // proxy and not to the target.
  EXPECT_EQ(t->local_addr().address(), asio::ip::make_address("::1"));
}

TEST(HttpProxyTest, ProxyThatRefusesIsTheSystemError) {
  asio::io_context ctx(1);
  // Nothing listens on this port, so the failure happens on the way to the proxy and the target
  // given below plays no part.
  const std::uint16_t closed = kvt_test::free_tcp_port();
  auto t = connect(ctx, endpoint("http://127.0.0.1:" + std::to_string(closed)), "127.0.0.1:1");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, kvt_common::ErrorKind::ConnectionRefused) << t.error().message;
}

// ---------------------------------------------------------------------------------------------
// HTTPS: stunnel in front of squid

struct HttpsProxy {
  // Members are built in this order and destroyed in reverse: the certificates need the directory,
  // and stunnel needs both the certificates and squid's port. Moving a member up or down can break
  // that chain.
  kvt_test::TempDir pki_dir{"kvt-pki"};
  kvt_test::TestPki pki;
  Squid squid;
  std::unique_ptr<Stunnel> tls;
  // The names go into the proxy's certificate. The default covers the local host name and both
  // loopback addresses; a test passes another name to make the check fail.
  explicit HttpsProxy(const std::string& names = "DNS:localhost,IP:127.0.0.1,IP:::1")
      : pki(kvt_test::make_test_pki(pki_dir.path(), names)) {
    tls = std::make_unique<Stunnel>(squid.port, pki);
  }
};

// Points the TLS client's default verify paths at one CA for the life of a test, then puts back
// what the environment held.
struct TrustOnly : kvt_test::ScopedEnv {
  // SSL_CERT_FILE is the variable OpenSSL reads for its default CA file. The object must exist
  // before the connection is made and stay until it is done.
  explicit TrustOnly(const std::string& ca_file) : ScopedEnv("SSL_CERT_FILE", ca_file) {}
};

TEST(HttpsProxyTest, TunnelInsideTlsWithTheHostNameOrIpChecked) {
  kvt_test::EchoServer echo;
  HttpsProxy proxy;
  TrustOnly trust(proxy.pki.ca_cert);
  asio::io_context ctx(1);
  const std::string port = std::to_string(proxy.tls->port);
  // The other number forms of 127.0.0.1 are that address, for the connection and for the
  // certificate check alike.
  for (const std::string& url :
       {"https://localhost:" + port, "https://127.0.0.1:" + port, "https://127.1:" + port,
        "https://0x7f.0.0.1:" + port, "https://2130706433:" + port,
        "https://0177.0.0.1:" + port, "https:\\\\localhost:" + port}) {
    auto t = connect(ctx, endpoint(url), target(echo));
    expect_round_trip(ctx, t);
  }
}

TEST(HttpsProxyTest, UnknownCaIsANativeTlsError) {
  kvt_test::EchoServer echo;
  HttpsProxy proxy;
  kvt_test::TempDir other{"kvt-pki-other"};
  // A second CA made the same way but unrelated to the proxy's certificate. Trusting it alone
  // leaves the chain without a known issuer, while the host name would still match.
  const auto stranger = kvt_test::make_test_pki(other.path());
  TrustOnly trust(stranger.ca_cert);
  asio::io_context ctx(1);
  const std::string message =
      error_of(connect(ctx, endpoint("https://localhost:" + std::to_string(proxy.tls->port)),
                       target(echo)));
  // rfind with position 0 tests for a prefix. The rest is checked by fragments, since the full
  // text carries more detail from the TLS library.
  EXPECT_EQ(message.rfind("The native tls error: ", 0), 0u) << message;
  EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
  EXPECT_NE(message.find("unable to get local issuer certificate"), std::string::npos) << message;
}

TEST(HttpsProxyTest, WrongHostNameIsANativeTlsError) {
  kvt_test::EchoServer echo;
  // The CA is trusted here, so the name is the one thing left that can fail the check.
  HttpsProxy proxy("DNS:proxy.invalid");
  TrustOnly trust(proxy.pki.ca_cert);
  asio::io_context ctx(1);
  const std::string port = std::to_string(proxy.tls->port);
  const std::string by_name =
      error_of(connect(ctx, endpoint("https://localhost:" + port), target(echo)));
  EXPECT_EQ(by_name.rfind("The native tls error: ", 0), 0u) << by_name;
  EXPECT_NE(by_name.find("hostname mismatch"), std::string::npos) << by_name;
  // A numeric host is compared with the certificate's IP entries instead of its DNS names, hence
  // the different message.
  const std::string by_ip =
      error_of(connect(ctx, endpoint("https://127.0.0.1:" + port), target(echo)));
  EXPECT_NE(by_ip.find("IP address mismatch"), std::string::npos) << by_ip;
}

// ---------------------------------------------------------------------------------------------
// SOCKS5 through microsocks

TEST(Socks5ProxyTest, WithoutAuthToIpv4Ipv6AndDomainTargets) {
  kvt_test::EchoServer echo4;
  kvt_test::EchoServer echo6("::1");
  Microsocks socks(false);
  asio::io_context ctx(1);
  const auto e = endpoint("socks5://127.0.0.1:" + std::to_string(socks.port));
  // The three targets cover the address types of a SOCKS5 request: IPv4, IPv6 in brackets and a
  // domain name. One endpoint serves all three connections.
  for (const std::string& t : {target(echo4), "[::1]:" + std::to_string(echo6.port()),
                               "localhost:" + std::to_string(echo4.port())}) {
    auto transport = connect(ctx, e, t);
    expect_round_trip(ctx, transport);
  }
}

TEST(Socks5ProxyTest, UserAndPassword) {
  kvt_test::EchoServer echo;
  Microsocks socks(true);
  asio::io_context ctx(1);
  const std::string at = "127.0.0.1:" + std::to_string(socks.port);
  auto ok = connect(ctx, endpoint("socks5://alice:s3cret@" + at), target(echo));
  expect_round_trip(ctx, ok);
  EXPECT_EQ(error_of(connect(ctx, endpoint("socks5://alice:wrong@" + at), target(echo))),
            "Password authentication failure");
  // Without credentials the client has no method to offer that this proxy accepts, so it fails
  // before any password is checked.
  EXPECT_EQ(error_of(connect(ctx, endpoint("socks5://" + at), target(echo))),
            "No acceptable auth methods");
  // Credentials from a URL with only a password: refused before anything is sent.
  EXPECT_EQ(error_of(connect(ctx, endpoint("socks5://:s3cret@" + at), target(echo))),
            "username length should between 1 to 255");
  // An empty password is refused in the same way as an empty user name: SOCKS5 sends each length
  // in one byte, and zero is not allowed.
  EXPECT_EQ(error_of(connect(ctx, endpoint("socks5://" + at).with_credentials("alice", ""),
                             target(echo))),
            "password length should between 1 to 255");
}

TEST(Socks5ProxyTest, TargetThatRefusesAndTargetThatIsNoAddress) {
  Microsocks socks(false);
  asio::io_context ctx(1);
  const auto e = endpoint("socks5://127.0.0.1:" + std::to_string(socks.port));
  // Here the proxy is reached and the target is not, so the text comes from the proxy's SOCKS5
  // reply, unlike the system error of a proxy that refuses.
  EXPECT_EQ(error_of(connect(ctx, e, "127.0.0.1:" + std::to_string(kvt_test::free_tcp_port()))),
            "Connection refused");
  // The target has no colon and port, so it cannot be parsed as an address.
  EXPECT_EQ(error_of(connect(ctx, e, "no-port")),
            "Target address is invalid: invalid address format");
}

// ---------------------------------------------------------------------------------------------
// What only a scripted proxy does on demand

TEST(ScriptedProxyTest, RequestTextAndTunnelBytesInTheReplyPacket) {
  // The reply head and the first frame of the server arrive in one write.
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n" + frame("early bytes"),
                      ScriptedProxy::After::Echo);
  asio::io_context ctx(1);
  auto t = connect(ctx, endpoint(proxy.url()).with_credentials("alice", "s3cret"),
                   "rs.example:21116");
  ASSERT_TRUE(t) << t.error().message;
  // The frame came in behind the blank line of the reply head, so the bytes read past the head
  // must be handed on to the transport. If they were dropped, this read would find no frame.
  auto first = run_until_done(ctx, t->next_frame());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(std::string((*first)->begin(), (*first)->end()), "early bytes");
  // The host name stands in the request unchanged, so it was not resolved on the client's side.
  // The exact comparison also pins the order of the headers.
  EXPECT_EQ(proxy.request,
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  // The tunnel must still work in both directions after the early bytes were used up.
  expect_round_trip(ctx, t);
}

TEST(ScriptedProxyTest, RepliesThatFail) {
  // Two heads on either side of the header limit: 16 headers pass and 17 fail. The passing one
  // also shows that an HTTP/1.0 status line is accepted.
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "X-H" + std::to_string(i) + ": v\r\n";
  seventeen += "\r\n";
  std::string sixteen = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-H" + std::to_string(i) + ": v\r\n";
  sixteen += "\r\n";
  // A head of exactly 4096 bytes is allowed; one more byte is not.
  const std::string head_4096 = "HTTP/1.1 200 OK\r\nX-Fill: " +
                                std::string(4096 - 17 - 8 - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(head_4096.size(), 4096u);
  const std::string head_4097 = "HTTP/1.1 200 OK\r\nX-Fill: " +
                                std::string(4096 - 17 - 8 - 3, 'f') + "\r\n\r\n";
  // The partial head and the empty reply both end with the proxy closing before a blank line, so
  // they give the same error. The byte 0xFF can't occur in valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {sixteen, "connected"},
      {seventeen, "HTTP parse error: too many headers"},
      {head_4096, "connected"},
      {head_4097, "The maximum response header length is exceeded: 4097"},
      {"HTTP/1.1 200 OK\r\nX-Partial: yes\r\n", "The end of file is reached"},
      {"", "The end of file is reached"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "The HTTP code is not equal 200: 502"},
      {"HTTP/1.1 200 OK\r\nX-Bad: \xFF\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
  };
  for (const auto& [reply, expected] : cases) {
    // The proxy closes right after its reply, so "connected" means that the head alone was
    // accepted; no frame is exchanged.
    ScriptedProxy proxy(reply, ScriptedProxy::After::Close);
    asio::io_context ctx(1);
    EXPECT_EQ(error_of(connect(ctx, endpoint(proxy.url()), "127.0.0.1:21116")), expected)
        << reply.substr(0, 60);
  }
}

TEST(ScriptedProxyTest, LineWithoutEndStopsAtTheLimit) {
  // No line end at all: reading stops once the head is too long instead of growing.
  ScriptedProxy proxy("HTTP/1.1 200 " + std::string(20000, 'x'), ScriptedProxy::After::Hold);
  asio::io_context ctx(1);
  const std::string message = error_of(connect(ctx, endpoint(proxy.url()), "127.0.0.1:21116"));
  EXPECT_EQ(message.rfind("The maximum response header length is exceeded: ", 0), 0u) << message;
}

TEST(ScriptedProxyTest, ProxyThatNeverAnswersRunsIntoTheTimeLimit) {
  // The proxy accepts and reads the request but sends nothing, so the 300 ms run out while the
  // client waits for the reply, not while it connects.
  ScriptedProxy proxy("", ScriptedProxy::After::Hold, /*answer=*/false);
  asio::io_context ctx(1);
  EXPECT_EQ(error_of(connect(ctx, endpoint(proxy.url(), 300), "127.0.0.1:21116")),
            "deadline has elapsed");
}
