// The outbound connector against real peers on loopback: an echo server reached directly and
// through squid and microsocks, a WebSocket server, and the rendezvous test server for the
// local binding. The settings are the configuration store's, changed between calls.
#include "kvt_common/net/connector.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kvt_common/net/address.hpp"
#include "kvt_common/config/config.hpp"
#include "support/peers.hpp"
#include "support/proxy_peers.hpp"
#include "support/rendezvous_peer.hpp"
#include "support/run_task.hpp"
#include "support/test_env.hpp"
#include "support/ws_peer.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
namespace cn = kvt_common::connector;
namespace rv = kvt_common::rendezvous;
namespace st = kvt_common::stream;
using kvt_test::run_until_done;

namespace {

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

rv::RendezvousEnvelope nat_request(std::int32_t serial) {
  rv::RendezvousEnvelope e;
  e.set_body<rv::nat_probe_request_field>().serial = serial;
  return e;
}

// An envelope out and, from the echo server, the same envelope back.
void expect_round_trip(asio::io_context& ctx, st::TransportStream& stream) {
  ASSERT_TRUE(run_until_done(ctx, st::send_envelope(stream, nat_request(7))));
  auto back = run_until_done(ctx, st::next_with_timeout(stream, 5000));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  ASSERT_TRUE(back->has_value());
  auto envelope = rv::parse_envelope(**back);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, nat_request(7));
}

struct ConnectorTest : ::testing::Test {
  kvt_test::TempHome home;
  asio::io_context ctx{1};

  kvt_common::Result<st::TransportStream> open_tcp(const std::string& target,
                                                   std::optional<cn::Endpoint> local = {}) {
    return run_until_done(ctx, cn::open_tcp_transport(target, local, 5000));
  }
  kvt_common::Result<st::TransportStream> open(const std::string& target) {
    return run_until_done(ctx, cn::open_transport(target, 5000));
  }
};

}  // namespace

TEST_F(ConnectorTest, DirectRoadGivesAFramedTcpStream) {
  kvt_test::EchoServer echo;
  auto stream = open_tcp(loopback(echo.port()));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(stream->is_tcp());
  EXPECT_EQ(st::local_addr(*stream).address().to_string(), "127.0.0.1");
  expect_round_trip(ctx, *stream);

  // open_transport takes the same road while "allow-websocket" is not exactly "Y".
  for (const char* value : {"", "y", "yes", "Y "}) {
    SCOPED_TRACE(value);
    cfg::set_option("allow-websocket", value);
    auto again = open(loopback(echo.port()));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(again->is_tcp());
  }
}

TEST_F(ConnectorTest, DirectFailuresNameTheTargetAsPassed) {
  const std::string closed = loopback(kvt_test::free_tcp_port());
  auto refused = open_tcp(closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to connect to " + closed);
  // Without a port the target goes nowhere: the resolution step refuses it.
  EXPECT_FALSE(open("127.0.0.1").has_value());
}

TEST_F(ConnectorTest, AProxySetTakesTheTcpRoadThroughItWhateverAllowWebsocketHolds) {
  kvt_test::EchoServer echo;
  kvt_test::Squid squid;
  kvt_test::Microsocks socks(false);
  cfg::set_option("allow-websocket", "Y");
  struct Case {
    const char* name;
    std::string url;
    std::uint16_t proxy_port;
  };
  const Case cases[] = {
      {"squid", "http://127.0.0.1:" + std::to_string(squid.port), squid.port},
      {"microsocks", "socks5://127.0.0.1:" + std::to_string(socks.port), socks.port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::set_socks(cfg::Socks5Server{c.url, "", ""});
    auto stream = open_tcp(loopback(echo.port()));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    EXPECT_TRUE(stream->is_tcp());
    expect_round_trip(ctx, *stream);
  }
  EXPECT_NE(kvt_test::read_file(squid.dir.file("access.log")).find("CONNECT " + loopback(echo.port())),
            std::string::npos);
}

TEST_F(ConnectorTest, TheRecordsCredentialsReplaceTheUrlsOnlyWhenBothAreGiven) {
  kvt_test::EchoServer echo;
  kvt_test::Microsocks socks(/*auth=*/true);
  const std::string port = std::to_string(socks.port);
  struct Case {
    const char* name;
    cfg::Socks5Server record;
    bool connects;
  };
  const Case cases[] = {
      {"record over wrong URL credentials", {"socks5://bob:wrong@127.0.0.1:" + port, "alice", "s3cret"}, true},
      {"URL credentials", {"socks5://alice:s3cret@127.0.0.1:" + port, "", ""}, true},
      {"record without password keeps the URL's", {"socks5://bob:wrong@127.0.0.1:" + port, "alice", ""}, false},
      {"no credentials at all", {"socks5://127.0.0.1:" + port, "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::set_socks(c.record);
    auto stream = open_tcp(loopback(echo.port()));
    EXPECT_EQ(stream.has_value(), c.connects) << (stream ? "" : stream.error().message);
    if (stream) expect_round_trip(ctx, *stream);
  }
}

TEST_F(ConnectorTest, SettingsAreReadAtEachCall) {
  kvt_test::EchoServer echo;
  const std::string target = loopback(echo.port());
  cfg::set_socks(cfg::Socks5Server{"socks5://" + loopback(kvt_test::free_tcp_port()), "", ""});
  EXPECT_FALSE(open_tcp(target).has_value()) << "the proxy is down";
  cfg::set_socks(std::nullopt);
  auto direct = open_tcp(target);
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  expect_round_trip(ctx, *direct);
}

TEST_F(ConnectorTest, ASecondConnectionStartsFromTheLocalAddressGiven) {
  kvt_test::FakeRendezvousServer server;
  std::optional<cn::Endpoint> local;
  {
    auto first = open_tcp(server.address());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    local = st::local_addr(*first);
  }
  auto second = open_tcp(loopback(server.port() - 1), local);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(st::local_addr(*second), *local);
  ASSERT_TRUE(server.wait_for_connections(2));
  const auto seen = server.seen();
  EXPECT_EQ(seen[0].peer, *local);
  EXPECT_EQ(seen[1].peer, *local);

  // On the proxy road the socket to the proxy is the one bound.
  kvt_test::Microsocks socks(false);
  cfg::set_socks(cfg::Socks5Server{"socks5://" + loopback(socks.port), "", ""});
  const cn::Endpoint chosen(asio::ip::make_address("127.0.0.1"), kvt_test::free_tcp_port());
  auto proxied = open_tcp(server.address(), chosen);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(st::local_addr(*proxied), chosen);
}

TEST_F(ConnectorTest, AllowWebsocketYOpensTheWebSocketUrlOfTheTarget) {
  kvt_test::WsMessageServer ws;
  // A target on port P stands for ws://host:P+2 (P is neither the rendezvous port nor below it).
  const std::string target = loopback(static_cast<std::uint16_t>(ws.port() - 2));
  ASSERT_EQ(kvt_common::websocket_url_for(target), target) << "not without the setting";
  cfg::set_option("allow-websocket", "Y");
  ASSERT_EQ(kvt_common::websocket_url_for(target), "ws://" + loopback(ws.port()));
  // The proxy plays no part on this road: it is down and the connection is made anyway.
  cfg::set_socks(cfg::Socks5Server{"socks5://" + loopback(kvt_test::free_tcp_port()), "", ""});
  auto stream = open(target);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(stream->is_websocket());
  EXPECT_TRUE(run_until_done(ctx, st::send_envelope(*stream, nat_request(3))));
  EXPECT_TRUE(ws.wait_for_messages(1));
}

TEST_F(ConnectorTest, AWebSocketUrlTargetIsOpenedAsOneWhateverTheSetting) {
  kvt_test::WsMessageServer ws;
  auto stream = open("ws://" + loopback(ws.port()) + "/ws/id");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(stream->is_websocket());
}

TEST_F(ConnectorTest, AWebSocketPortAbove65535IsAUrlErrorAndNothingIsContacted) {
  // The resolver would wrap such a port (65537 to 1, 99999 to 34463): a listener on the port it
  // would become shows that no connection is tried. A listener on 65535 shows the edge is used.
  struct RestoreAllowWebsocket {
    std::string saved = cfg::get_option("allow-websocket");
    ~RestoreAllowWebsocket() { cfg::set_option("allow-websocket", saved); }
  } restore;
  cfg::set_option("allow-websocket", "Y");
  const std::uint16_t free1 = kvt_test::free_tcp_port();
  const std::uint16_t free2 = kvt_test::free_tcp_port();
  struct Case {
    std::string target;
    std::uint16_t listen_on;
    bool url_error;  // else it is tried, and the listener sees the connection
  };
  const Case cases[] = {
      {"127.0.0.1:65535", 1, true},  // ws://127.0.0.1:65537
      {"ws://127.0.0.1:99999/", 34463, true},
      {"ws://127.0.0.1:" + std::to_string(free1 + 65536) + "/ws/id", free1, true},
      {"wss://127.0.0.1:" + std::to_string(free2 + 65536) + "/", free2, true},
      {"ws://127.0.0.1:" + std::to_string(free1 + 4294967296ull) + "/", free1, true},
      {"ws://127.0.0.1:99999999999999999999999/", 0, true},
      {"ws://127.0.0.1:65535/ws/id", 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    asio::ip::tcp::acceptor listener(ctx);
    boost::system::error_code ec;
    if (c.listen_on != 0) {
      listener.open(asio::ip::tcp::v4());
      listener.set_option(asio::socket_base::reuse_address(true));
      listener.bind({asio::ip::make_address("127.0.0.1"), c.listen_on}, ec);
      if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    }
    const bool listening = c.listen_on != 0 && !ec;
    if (c.listen_on != 0 && !listening) std::cerr << "port " << c.listen_on << " is in use\n";

    auto stream = run_until_done(ctx, cn::open_transport(c.target, 300));
    ASSERT_FALSE(stream.has_value());
    if (c.url_error) {
      EXPECT_EQ(stream.error().message, "URL error: invalid port number");
    } else {
      EXPECT_EQ(stream.error().message, "deadline has elapsed") << "the listener never answers";
    }
    if (listening) {
      listener.non_blocking(true);
      asio::ip::tcp::socket accepted(ctx);
      listener.accept(accepted, ec);
      EXPECT_EQ(ec == asio::error::would_block, c.url_error) << ec.message();
    }
  }
}
