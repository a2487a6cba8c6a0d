// The handler behind the real server: requests arrive as frames on the service socket.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

namespace cfg = kvt_common::config;
using namespace libtovarind::ipc;
using handler_test::json;
using handler_test::ServerThread;
using kvt_test::capture_logs;
using Level = kvt_common::log::Level;
using Lines = std::vector<std::string>;

TEST(HandlerServerTest, RequestsAreAnsweredInOrder) {
  kvt_test::TempHome home;
  cfg::set_salt("abc123");
  cfg::set_nat_type(1);
  ServerThread server;
  auto stream = server.connect();
  EXPECT_EQ(server.exchange(stream, {R"({"t":"Config","c":["salt",null]})",
                                     R"({"t":"NatType","c":null})",
                                     R"({"t":"ClickTime","c":77})",
                                     R"({"t":"Config","c":["salt","xyz789"]})",
                                     R"({"t":"Config","c":["salt",null]})"}),
            (Lines{R"({"t":"Config","c":["salt","abc123"]})", R"({"t":"NatType","c":1})",
                   R"({"t":"ClickTime","c":0})", R"({"t":"Config","c":["salt","xyz789"]})"}));
}

TEST(HandlerServerTest, MalformedRequestsAreDroppedSilently) {
  kvt_test::TempHome home;
  ServerThread server;
  auto stream = server.connect();
  auto& logs = capture_logs();
  logs.clear();  // the listener's start is logged before a test run alone captures anything
  const Lines frames = {
      "",
      "not json",
      "\xff\xfe{}",
      R"({"t":"Nope"})",
      R"({"t":"Config","c":"salt"})",         // a pair is required
      R"({"t":"Config","c":["salt"]})",
      R"({"t":"Config","c":["salt",null,1]})",
      R"({"t":"Options","c":5})",
      R"({"t":"NatType","c":"1"})",
      R"({"t":"ClickTime"})",
      R"({"c":null})",
      R"({"t":"SocksWs","c":null} trailing)",
      R"([1,2,3])",
  };
  // Each malformed frame is followed by a good one, which must still be answered.
  Lines sent, expected;
  for (const auto& f : frames) {
    sent.push_back(f);
    sent.push_back(R"({"t":"MouseMoveTime","c":1})");
    expected.push_back(R"({"t":"MouseMoveTime","c":0})");
  }
  EXPECT_EQ(server.exchange(stream, sent), expected);
  for (const auto& line : logs.entries())
    EXPECT_EQ(line.level, Level::Trace) << line.target << ": " << line.message;
}

TEST(HandlerServerTest, NoClientCanStopTheOthersFromBeingServed) {
  kvt_test::TempHome home;
  ServerThread server;
  auto good = server.connect();
  const Lines ask = {R"({"t":"Config","c":["rendezvous_servers",null]})"};
  const Lines answer = server.exchange(good, ask);
  ASSERT_EQ(answer.size(), 1u);

  // A client that announces a frame of a gigabyte and sends only part of it.
  auto partial = server.connect();
  const unsigned char header[] = {0x03 | 0xfc, 0xff, 0xff, 0xff};
  ASSERT_EQ(::send(partial.socket().native_handle(), header, sizeof header, 0), 4);
  ASSERT_EQ(::send(partial.socket().native_handle(), "{\"t\"", 4, 0), 4);
  EXPECT_EQ(server.exchange(good, ask), answer);

  // A client that floods requests and never reads a reply: its task waits on the full socket.
  auto flood = server.connect();
  const std::string request = "\x50" R"({"t":"SystemInfo","c":null})";  // header byte + 20 bytes
  std::string burst;
  for (int i = 0; i < 4000; ++i) burst += request;
  flood.socket().non_blocking(true);
  boost::system::error_code ec;
  std::size_t written = 0;
  while (!ec && written < burst.size())
    written += flood.socket().write_some(boost::asio::buffer(burst.data() + written,
                                                              burst.size() - written), ec);
  EXPECT_EQ(server.exchange(good, ask), answer);

  // Clients that come and go, half-way through a request or right after it.
  for (int i = 0; i < 20; ++i) {
    auto brief = server.connect();
    if (i % 2 == 0) {
      const char half[] = {0x54};  // header of a 21-byte frame, no payload
      ::send(brief.socket().native_handle(), half, 1, 0);
    } else {
      ::send(brief.socket().native_handle(), request.data(), request.size(), 0);
    }
  }
  EXPECT_EQ(server.exchange(good, ask), answer);
  // A new client is still accepted and answered.
  auto late = server.connect();
  EXPECT_EQ(server.exchange(late, ask), answer);
}

TEST(HandlerServerTest, ClientThatLeavesBeforeItsReplyCostsOneDebugRecord) {
  kvt_test::TempHome home;
  ServerThread server;
  auto other = server.connect();  // the listener is up and has logged its start
  auto& logs = capture_logs();
  logs.clear();
  {
    auto leaving = server.connect();
    // Make the reply bigger than the socket can take, so it cannot be written before the close.
    TextMap big;
    for (int i = 0; i < 2000; ++i) big.emplace(fmt::format("key-{:05}", i), std::string(100, 'v'));
    cfg::set_options(big);
    auto sent = ipc_test::run_until_done(server.client_context(),
                                         leaving.send(Data{data::Options{}}));
    ASSERT_TRUE(sent);
  }
  // The leaving client's task notices the close on its own time: wait for it, then make sure
  // the server has moved on.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs.lines_at_least(Level::Debug).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.exchange(other, {}), Lines{});
  std::size_t debug = 0;
  for (const auto& line : logs.entries()) {
    if (line.level == Level::Trace) continue;
    EXPECT_EQ(line.level, Level::Debug) << line.message;
    EXPECT_EQ(line.file, "src/ipc/handler.cpp");
    ++debug;
  }
  EXPECT_EQ(debug, 1u);
}
