// Name lookups that answer late or never, and the openings that wait on them: the program runs
// in a network namespace of its own whose only name server is the test's (d<N>.test answers
// after N ms, drop.test never), so no lookup leaves the machine. Every opening ends within its
// limit plus a little, whatever the lookup, the server or the proxy do, and one slow lookup
// holds up no other.
#include "kvt_common/net/lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvt_common/config/config.hpp"
#include "kvt_common/net/connector.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "kvt_common/net/timeout.hpp"
#include "kvt_common/net/websocket.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "support/slow_name_server.hpp"
#include "support/test_env.hpp"
#include "support/ws_peer.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
namespace lk = kvt_common::lookup;
using namespace std::chrono_literals;
using asio::ip::tcp;
using kvt_test::run_until_done;
using Clock = std::chrono::steady_clock;

namespace {

// Before main, while the program has one thread.
const std::string namespace_failure = kvt_test::enter_private_resolver_namespace();

// What an opening may take beyond its limit.
constexpr auto slack = 1000ms;

// Accepts connections (the kernel does, into its queue) and never answers: a WebSocket or TLS
// server that never completes a handshake, a proxy that never replies.
struct SilentListener {
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << namespace_failure;
    ASSERT_EQ(namespace_failure, "");
    names_.emplace();
  }

  // Runs `task` and gives its result with the time it took.
  template <class T>
  std::pair<T, Clock::duration> timed(asio::awaitable<T> task) {
    const auto start = Clock::now();
    T result = run_until_done(ctx, std::move(task), 60s);
    return {std::move(result), Clock::now() - start};
  }

  int queries(const std::string& name) const { return names_->queries(name); }

  kvt_test::TempHome home;
  asio::io_context ctx{1};

 private:
  std::optional<kvt_test::SlowNameServer> names_;
};

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// `text` with its "PORT", if it has one, replaced by `port`.
std::string with_port(std::string text, std::uint16_t port) {
  if (auto at = text.find("PORT"); at != std::string::npos)
    text.replace(at, 4, std::to_string(port));
  return text;
}

TEST_F(LookupTest, ANameIsLookedUpOnThePoolAndALiteralStandsForItself) {
  auto [named, took] = timed(lk::resolve("d0.test", 8080));
  ASSERT_TRUE(named) << named.error().message;
  ASSERT_FALSE(named->empty());
  EXPECT_EQ(named->front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));
  EXPECT_GE(queries("d0.test"), 1);

  auto unknown = run_until_done(ctx, lk::resolve("nxdomain.test", 80));
  EXPECT_FALSE(unknown) << "no such name";

  for (const char* literal : {"127.0.0.1", "::1", "fe80::1%lo"}) {
    auto r = run_until_done(ctx, lk::resolve(literal, 443));
    ASSERT_TRUE(r) << literal << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u) << literal;
    EXPECT_EQ(r->front().port(), 443);
    EXPECT_EQ(queries(literal), 0) << literal;
  }
}

// Lookups that never answer, started first, hold up neither a name that answers at once nor a
// literal.
TEST_F(LookupTest, LookupsRunSideBySide) {
  std::vector<std::optional<Clock::duration>> never(4);
  const auto start = Clock::now();
  for (auto& slot : never) {
    asio::co_spawn(ctx, [&slot, start]() -> asio::awaitable<void> {
      (void)co_await kvt_common::with_timeout_ms(3000, lk::resolve("drop.test", 80));
      slot = Clock::now() - start;
    }, asio::detached);
  }
  std::optional<Clock::duration> fast, literal;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await lk::resolve("d0.test", 80);
    EXPECT_TRUE(r);
    fast = Clock::now() - start;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await lk::resolve("127.0.0.1", 80);
    EXPECT_TRUE(r);
    literal = Clock::now() - start;
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_TRUE(fast && literal);
  EXPECT_LT(*fast, 1000ms) << ms(*fast);
  EXPECT_LT(*literal, 1000ms) << ms(*literal);
  for (const auto& d : never) {
    ASSERT_TRUE(d) << "a never-answering lookup outlived its limit";
    EXPECT_LT(*d, 3000ms + slack) << ms(*d);
  }
}

// An abandoned lookup's answer comes after its caller has gone: with the runtime still running,
// and with the runtime already destroyed.
TEST_F(LookupTest, TheLateAnswerOfAnAbandonedLookupIsDropped) {
  auto [r, took] = timed(kvt_common::with_timeout_ms(300, lk::resolve("d1500.test", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_LT(took, 300ms + slack) << ms(took);
  ctx.run_for(2000ms);

  {
    asio::io_context gone(1);
    asio::co_spawn(gone, lk::resolve("d1500.test", 80), asio::detached);
    gone.run_for(200ms);
  }
  std::this_thread::sleep_for(2000ms);  // the second answer arrives with nobody to take it
}

struct OpeningCase {
  const char* name;
  std::string url;     // PORT stands for the server's port
  enum Server { Silent, WebSocket } server;
  std::uint64_t limit_ms;
  bool opens;
};

void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

class WsOpeningTest : public LookupTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(WsOpeningTest, EndsWithinItsLimit) {
  const OpeningCase c = GetParam();
  std::optional<SilentListener> silent;
  std::optional<kvt_test::WsMessageServer> ws;
  std::uint16_t port = 0;
  if (c.server == OpeningCase::Silent) {
    silent.emplace();
    port = silent->port();
  } else {
    ws.emplace();
    port = ws->port();
  }
  const std::string url = with_port(c.url, port);
  auto [r, took] = timed(kvt_common::websocket::open_ws_transport(url, c.limit_ms));
  EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms) + slack) << ms(took);
  if (c.opens) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deadline has elapsed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, WsOpeningTest,
    ::testing::Values(
        OpeningCase{"LateLookupSilentServer", "ws://d4000.test:PORT/ws/id", OpeningCase::Silent,
                    2000, false},
        OpeningCase{"LateLookupAnsweringServer", "ws://d4000.test:PORT/ws/id",
                    OpeningCase::WebSocket, 2000, false},
        OpeningCase{"NoAnswer", "ws://drop.test:PORT/ws/id", OpeningCase::WebSocket, 2000, false},
        OpeningCase{"QuickLookupSilentServer", "ws://d0.test:PORT/ws/id", OpeningCase::Silent,
                    1500, false},
        OpeningCase{"SilentTlsPeer", "wss://d0.test:PORT/ws/id", OpeningCase::Silent, 1500,
                    false},
        OpeningCase{"LateLookupTls", "wss://d4000.test:PORT/ws/id", OpeningCase::Silent, 1500,
                    false},
        OpeningCase{"LookupWithinTheLimit", "ws://d500.test:PORT/ws/id",
                    OpeningCase::WebSocket, 4000, true},
        OpeningCase{"Literal", "ws://127.0.0.1:PORT/ws/id", OpeningCase::WebSocket, 4000,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

struct TcpCase {
  const char* name;
  std::string target;  // PORT stands for the listener's port
  std::uint64_t limit_ms;
  const char* error;   // none when it connects
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.name; }

class FramedTcpTest : public LookupTest, public ::testing::WithParamInterface<TcpCase> {};

// The lookup is a stage of its own, limited as the connect attempt is.
TEST_P(FramedTcpTest, LookupEndsWithinItsLimit) {
  const TcpCase c = GetParam();
  SilentListener listener;
  const std::string target = with_port(c.target, listener.port());
  auto [r, took] = timed(kvt_common::socket_client::connect_framed_tcp(target, std::nullopt,
                                                                       c.limit_ms));
  EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms) + slack) << ms(took);
  if (c.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  } else {
    EXPECT_TRUE(r) << r.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, FramedTcpTest,
    ::testing::Values(TcpCase{"LateLookup", "d4000.test:PORT", 2000, "deadline has elapsed"},
                      TcpCase{"NoAnswer", "drop.test:PORT", 2000, "deadline has elapsed"},
                      TcpCase{"QuickLookup", "d0.test:PORT", 2000, nullptr},
                      TcpCase{"LiteralWithPlus", "127.0.0.1:+PORT", 2000, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProxyCase {
  const char* name;
  std::string proxy;  // PORT stands for a silent listener's port
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyRoadTest : public LookupTest, public ::testing::WithParamInterface<ProxyCase> {};

// The proxy's lookup, its connection and its handshake are each a stage within the limit.
TEST_P(ProxyRoadTest, EveryStageEndsWithinTheLimit) {
  const ProxyCase c = GetParam();
  SilentListener listener;
  const std::string proxy = with_port(c.proxy, listener.port());
  cfg::set_socks(cfg::Socks5Server{proxy, "", ""});
  auto [r, took] =
      timed(kvt_common::connector::open_tcp_transport("127.0.0.1:9", std::nullopt, 1500));
  cfg::set_socks(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_LT(took, 1500ms + slack) << ms(took);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, ProxyRoadTest,
    ::testing::Values(ProxyCase{"HttpLateLookup", "http://d4000.test:PORT"},
                      ProxyCase{"HttpsNoAnswer", "https://drop.test:PORT"},
                      ProxyCase{"Socks5LateLookup", "socks5://d4000.test:PORT"},
                      ProxyCase{"Socks5NoAnswer", "socks5://drop.test:1080"},
                      ProxyCase{"SilentHttpProxy", "http://d0.test:PORT"},
                      ProxyCase{"SilentSocks5Proxy", "socks5://d0.test:PORT"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
