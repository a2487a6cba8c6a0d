#include "kvt_common/net/connector.hpp"

#include <string_view>
#include <utility>

#include "kvt_common/net/address.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/net/lookup.hpp"
#include "kvt_common/net/proxy.hpp"
#include "kvt_common/net/socket_client.hpp"
#include "kvt_common/net/timeout.hpp"
#include "kvt_common/net/websocket.hpp"

namespace kvt_common::connector {

namespace asio = boost::asio;
using asio::awaitable;
using stream::TransportStream;

namespace {

bool is_websocket_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("wss://");
}

awaitable<Result<tcp::TcpTransport>> connect_tcp(std::string target, std::optional<Endpoint> local,
                                                 std::uint64_t timeout_ms) {
  std::optional<config::Socks5Server> socks = config::get_socks();
  if (!socks)
    co_return co_await socket_client::connect_framed_tcp(std::move(target), local, timeout_ms);
  // Building the endpoint looks a SOCKS5 proxy's name up: on the blocking pool, as one stage.
  std::function<proxy::ProxyResult<proxy::ProxyEndpoint>()> build =
      [url = socks->proxy, timeout_ms] { return proxy::ProxyEndpoint::from_url(url, timeout_ms); };
  Result<proxy::ProxyResult<proxy::ProxyEndpoint>> built =
      co_await with_timeout_ms(timeout_ms, lookup::run_blocking(std::move(build)));
  if (!built) co_return built.error();
  proxy::ProxyResult<proxy::ProxyEndpoint> endpoint = std::move(*built);
  if (!endpoint) co_return endpoint.error().to_error();
  if (!socks->username.empty() && !socks->password.empty())
    *endpoint = endpoint->with_credentials(socks->username, socks->password);
  co_return co_await proxy::connect_via_proxy(std::move(*endpoint), std::move(target), local);
}

}  // namespace

awaitable<Result<TransportStream>> open_transport(std::string target, std::uint64_t timeout_ms) {
  // The target is passed as a view and stays intact for the TCP route below. A target already
  // written as a ws URL comes back unchanged and takes the WebSocket route even when the option is
  // off.
  std::string url = websocket_url_for(target);
  if (is_websocket_url(url)) {
    Result<websocket::WsTransport> ws =
        co_await websocket::open_ws_transport(std::move(url), timeout_ms);
    if (!ws) co_return ws.error();
    co_return TransportStream(std::move(*ws));
  }
  co_return co_await open_tcp_transport(std::move(target), std::nullopt, timeout_ms);
}

awaitable<Result<TransportStream>> open_tcp_transport(std::string target,
                                                      std::optional<Endpoint> local,
                                                      std::uint64_t timeout_ms) {
  Result<tcp::TcpTransport> transport = co_await connect_tcp(std::move(target), local, timeout_ms);
  if (!transport) co_return transport.error();
  co_return TransportStream(std::move(*transport));
}

}  // namespace kvt_common::connector
