// The proxy-settings fetch against a stand-in for the user's main process on the socket of the
// empty postfix.
#include "ipc/proxy_fetch.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipc/fake_main_process.hpp"
#include "ipc/stream.hpp"
#include "ipc_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "platform/peer_check.hpp"
#include "support/test_env.hpp"

namespace asio = boost::asio;
namespace cfg = kvt_common::config;
namespace ipc = libtovarind::ipc;
using ipc_test::run_until_done;

namespace {

using ipc_test::FakeMainProcess;

// The two servers differ in every field, so an equality check shows which of them came back.
const cfg::Socks5Server kLocal{"socks5://127.0.0.1:1080", "local-user", "local-pass"};
const cfg::Socks5Server kRemote{"http://127.0.0.1:3128", "remote-user", "remote-pass"};

// Called after TempHome is constructed, so that the values go into the settings of the test's own
// home.
void store_local_values() {
  cfg::set_socks(kLocal);
  cfg::set_option("allow-websocket", "Y");
}

ipc::ProxySettings local_values() { return {kLocal, "Y"}; }

ipc::ProxySettings fetch_with(asio::io_context& ctx, FakeMainProcess& main_process,
                              std::string answer, std::chrono::milliseconds delay = {}) {
  asio::co_spawn(ctx, main_process.serve(std::move(answer), delay), asio::detached);
  return run_until_done(ctx, ipc::fetch_proxy_settings());
}

}  // namespace

TEST(ProxyFetchTest, NoMainProcessGivesTheLocalValues) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  // With nothing stored, the fallback is no proxy and an empty option, not an error.
  EXPECT_EQ(run_until_done(ctx, ipc::fetch_proxy_settings()), (ipc::ProxySettings{std::nullopt, ""}));
  store_local_values();
  EXPECT_EQ(run_until_done(ctx, ipc::fetch_proxy_settings()), local_values());
}

TEST(ProxyFetchTest, SendsOneSocksWsRequestAndClosesTheConnection) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  FakeMainProcess main_process(ctx);
  store_local_values();
  // An answer the service does not use: the request is all that matters here.
  EXPECT_EQ(fetch_with(ctx, main_process, R"({"t":"Options","c":null})"), local_values());
  // Run the stand-in until it has seen the client close its end.
  ctx.restart();
  // A stopped context would return from run_for at once, hence the restart before it. The 200 ms
  // are an upper limit: run_for also ends when no work is left.
  ctx.run_for(std::chrono::milliseconds(200));
  // Comparing the whole list also catches a second request on the same connection.
  EXPECT_EQ(main_process.received, (std::vector<std::string>{R"({"t":"SocksWs","c":null})"}));
}

TEST(ProxyFetchTest, UnusableAnswersLeaveTheLocalSettingsAlone) {
  // The Options answer carries "N" where the local value is "Y", so taking the option from the
  // wrong message type would show up in the checks below.
  const char* answers[] = {
      R"({"t":"SocksWs","c":null})",  // no payload
      R"({"t":"SocksWs"})",
      R"({"t":"Options","c":{"allow-websocket":"N"}})",
      R"({"t":"SocksWs","c":[null]})",  // not a pair
      "not json",
      "\xff\xfe",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    kvt_test::TempHome home;
    asio::io_context ctx(1);
    FakeMainProcess main_process(ctx);
    store_local_values();
    EXPECT_EQ(fetch_with(ctx, main_process, answer), local_values());
    // The returned value alone would not show that a bad answer had overwritten the stored
    // settings.
    EXPECT_EQ(cfg::get_socks(), kLocal);
    EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
  }
}

TEST(ProxyFetchTest, LateAnswerIsNeverRead) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  FakeMainProcess main_process(ctx);
  store_local_values();
  // This answer would clear both settings if it were used. Getting the local values back shows
  // that the fetch stopped waiting before the 1500 ms were over.
  auto got = fetch_with(ctx, main_process, R"({"t":"SocksWs","c":[null,""]})",
                        std::chrono::milliseconds(1500));
  EXPECT_EQ(got, local_values());
  EXPECT_EQ(cfg::get_socks(), kLocal);
}

TEST(ProxyFetchTest, MainProcessFailingThePeerCheckIsNotAsked) {
  kvt_test::TempHome home;
  asio::io_context ctx(1);
  FakeMainProcess main_process(ctx);
  store_local_values();
  libtovarind::platform::set_trusted_program_directory("/nonexistent-programs");
  EXPECT_EQ(fetch_with(ctx, main_process, R"({"t":"SocksWs","c":[null,""]})"), local_values());
  ctx.restart();
  // Gives a request that was sent anyway the time to arrive, so that the empty list means
  // something.
  ctx.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(main_process.received.empty());
  EXPECT_EQ(cfg::get_socks(), kLocal);
}

TEST(ProxyFetchTest, AnswerIsStoredAndReturnedAsReceived) {
  struct Case {
    const char* name;
    const char* answer;
    bool forced_proxy;
    ipc::ProxySettings returned;
    // What the settings read back after the fetch. It is kept apart from `returned` because the
    // two differ when a proxy is forced.
    std::optional<cfg::Socks5Server> stored_socks;
    std::string stored_websocket;
  };
  const Case cases[] = {
      {"a proxy and websocket off",
       R"({"t":"SocksWs","c":[{"proxy":"http://127.0.0.1:3128","username":"remote-user","password":"remote-pass"},"N"]})",
       false, {kRemote, "N"}, kRemote, "N"},
      {"nothing set clears both", R"({"t":"SocksWs","c":[null,""]})", false, {std::nullopt, ""},
       std::nullopt, ""},
      {"a forced proxy stays, the answer is still returned",
       R"({"t":"SocksWs","c":[{"proxy":"http://127.0.0.1:3128","username":"remote-user","password":"remote-pass"},"Y"]})",
       true, {kRemote, "Y"}, cfg::Socks5Server{"socks5://127.0.0.1:9", "", ""}, "Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvt_test::TempHome home;
    // The override wins over both the stored and the received proxy: in the last case the fetch
    // returns kRemote while get_socks still gives port 9 with empty credentials.
    if (c.forced_proxy) cfg::override_settings().insert("proxy-url", "socks5://127.0.0.1:9");
    asio::io_context ctx(1);
    FakeMainProcess main_process(ctx);
    store_local_values();
    EXPECT_EQ(fetch_with(ctx, main_process, c.answer), c.returned);
    EXPECT_EQ(cfg::get_socks(), c.stored_socks);
    EXPECT_EQ(cfg::get_option("allow-websocket"), c.stored_websocket);
  }
}
