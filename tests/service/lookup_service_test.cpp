// The latency test of the running service when some server names are looked up late or never:
// the program and the service it starts run in a network namespace of their own whose only
// name server is the test's (d<N>.test answers after N ms with 127.0.0.1, drop.test never).
// Every test ends within its per-connection limit, each server's latency is its own, and the
// fastest server is stored.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/service_process.hpp"
#include "support/peers.hpp"
#include "support/rendezvous_peer.hpp"
#include "support/slow_name_server.hpp"
#include "support/ws_peer.hpp"

using namespace service_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kvt_test::FakeRendezvousServer;

namespace {

// Before main, while the program has one thread.
const std::string namespace_failure = kvt_test::enter_private_resolver_namespace();

// A listener that accepts and never answers.
struct SilentListener {
  asio::io_context ctx{1};
  asio::ip::tcp::acceptor acceptor;
  explicit SilentListener(std::uint16_t port)
      : acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}
};

// One listed server and what answers for it. A name without a port stands, on the WebSocket
// road, for ws://name/ws/id on port 80; a literal with port P for ws://127.0.0.1:P+2.
struct Server {
  enum Kind {
    Unanswered,     // a name only: its lookup never answers
    SilentOn80,     // a name whose WebSocket server on port 80 never answers the handshake
    WebSocketOn80,  // a name whose WebSocket server on port 80 answers
    WebSocket,      // a literal with a WebSocket server two ports above
    Tcp,            // "NAME:PORT" (a literal when NAME is empty) with a listening server
  } kind;
  std::string name;
};

struct LatencyCase {
  const char* label;
  bool websocket;
  std::vector<Server> servers;
  std::size_t fastest;  // which one ends up stored
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.label; }

class LookupLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LookupLatencyTest, EndsInTimeAndStoresTheFastest) {
  if (::geteuid() != 0) GTEST_SKIP() << namespace_failure;
  ASSERT_EQ(namespace_failure, "");
  if (pid_t other = live_service_pid())
    GTEST_SKIP() << "another service (pid " << other << ") serves " << socket_path;
  const LatencyCase c = GetParam();
  kvt_test::SlowNameServer names;

  std::vector<std::unique_ptr<kvt_test::WsMessageServer>> ws;
  std::vector<std::unique_ptr<FakeRendezvousServer>> tcp;
  std::optional<SilentListener> silent;
  std::vector<std::string> texts;
  for (const Server& s : c.servers) {
    switch (s.kind) {
      case Server::Unanswered: texts.push_back(s.name); break;
      case Server::SilentOn80:
        silent.emplace(80);
        texts.push_back(s.name);
        break;
      case Server::WebSocketOn80:
        ws.push_back(std::make_unique<kvt_test::WsMessageServer>(80));
        texts.push_back(s.name);
        break;
      case Server::WebSocket: {
        // Port P+3 would be taken for P+2 when P is one below the stored server's port (the
        // default 21116 for the name listed first).
        auto server = std::make_unique<kvt_test::WsMessageServer>();
        while (server->port() == 21117) server = std::make_unique<kvt_test::WsMessageServer>();
        texts.push_back("127.0.0.1:" + std::to_string(server->port() - 2));
        ws.push_back(std::move(server));
        break;
      }
      case Server::Tcp: {
        tcp.push_back(std::make_unique<FakeRendezvousServer>());
        const std::string port = std::to_string(tcp.back()->port());
        texts.push_back((s.name.empty() ? "127.0.0.1" : s.name) + ":" + port);
        break;
      }
    }
  }
  std::string list;
  for (const auto& t : texts) list += (list.empty() ? "" : ",") + t;
  ServiceOnLoopback service(std::string("serial = 4\n[options]\n") +
                            (c.websocket ? "allow-websocket = 'Y'\n" : "") +
                            "rendezvous-servers = '" + list + "'\n");
  ASSERT_TRUE(service.serving()) << "the service did not start";
  ASSERT_EQ(stored_rendezvous_server().rfind(texts.front(), 0), 0u)
      << "the first listed, until a test picks one";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send_only(R"({"t":"TestRendezvousServer"})"), "");
  // The first latency seen is the fastest server's, while the others are still out.
  std::int64_t first_seen = 0;
  const bool ended = wait_until(
      [&] {
        const std::int64_t now = online_status();
        if (now > 0 && first_seen == 0) first_seen = now;
        return first_seen > 0 && now == 0;
      },
      40s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << "the test never reported a latency, or never ended";
  EXPECT_LT(took, 18s + 4s) << "each connection has 18 s";
  EXPECT_LT(first_seen, 1'000'000) << "the fastest server's latency holds no other's lookup";
  EXPECT_EQ(stored_rendezvous_server(), texts[c.fastest]);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LookupLatencyTest,
    ::testing::Values(
        LatencyCase{"WebSocketNamesNeverAndLateAnswered",
                    true,
                    {{Server::Unanswered, "drop.test"},
                     {Server::SilentOn80, "d9000.test"},
                     {Server::WebSocket, ""}},
                    2},
        LatencyCase{"WebSocketLiteralBesideALateName",
                    true,
                    {{Server::WebSocketOn80, "d4000.test"}, {Server::WebSocket, ""}},
                    1},
        LatencyCase{"DirectLiteralBesideALateName",
                    false,
                    {{Server::Tcp, "d4000.test"}, {Server::Tcp, ""}},
                    1},
        LatencyCase{"DirectQuickNameAfterALateName",
                    false,
                    {{Server::Tcp, "d4000.test"}, {Server::Tcp, "d0.test"}},
                    1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
