#include "ipc/proxy_fetch.hpp"

#include "ipc/connect.hpp"
#include "ipc/stream.hpp"
#include "kvt_common/config/config.hpp"

namespace libtovarind::ipc {

namespace config = kvt_common::config;

namespace {

ProxySettings local_proxy_settings() {
  return {config::get_socks(), config::get_option("allow-websocket")};
}

// The answer's pair, when the main process answered as expected.
boost::asio::awaitable<std::optional<ProxySettings>> ask_main_process() {
  auto stream = co_await connect(proxy_fetch_timeout_ms, "");
  if (!stream) co_return std::nullopt;
  auto sent = co_await stream->send(Data{data::SocksWs{}});
  if (!sent) co_return std::nullopt;
  auto answer = co_await stream->next_with_timeout(proxy_fetch_timeout_ms);
  if (!answer || !*answer) co_return std::nullopt;
  auto* socks_ws = std::get_if<data::SocksWs>(&**answer);
  if (socks_ws == nullptr || !socks_ws->value) co_return std::nullopt;
  co_return std::move(*socks_ws->value);
  // The stream, and with it the connection, ends here on every path.
}

}  // namespace

boost::asio::awaitable<ProxySettings> fetch_proxy_settings() {
  std::optional<ProxySettings> answer = co_await ask_main_process();
  if (!answer) co_return local_proxy_settings();
  // The store may ignore or refuse either value (a forced proxy, an unsavable option); the caller
  // still gets what the main process said.
  config::set_socks(answer->first);
  config::set_option("allow-websocket", answer->second);
  co_return std::move(*answer);
}

}  // namespace libtovarind::ipc
