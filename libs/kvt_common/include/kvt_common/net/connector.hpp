// The outbound connector: opens one connection to a rendezvous server and hands it back as a
// transport stream. The road is chosen from the settings read through the configuration store
// at each call (never kept): WebSocket when "allow-websocket" is "Y" and the target has a
// WebSocket URL, else framed TCP through the configured proxy, else framed TCP directly.
// Nothing here retries or logs; the callers decide.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "kvt_common/result.hpp"
#include "kvt_common/net/stream.hpp"

namespace kvt_common::connector {

using Endpoint = boost::asio::ip::tcp::endpoint;

// WebSocket when `websocket_url_for(target)` gives a "ws://" or "wss://" URL (straight to the
// URL's host: the proxy plays no part on that road), else `open_tcp_transport` without a local
// address. `timeout_ms` limits each stage, not the whole call.
boost::asio::awaitable<Result<stream::TransportStream>> open_transport(std::string target,
                                                                       std::uint64_t timeout_ms);

// Always framed TCP, whatever "allow-websocket" holds: through the proxy when one is set (the
// record's user name and password replace the URL's when both are given), else directly. The
// socket is bound to `local` when given (on the proxy road, the socket to the proxy).
boost::asio::awaitable<Result<stream::TransportStream>> open_tcp_transport(
    std::string target, std::optional<Endpoint> local, std::uint64_t timeout_ms);

}  // namespace kvt_common::connector
