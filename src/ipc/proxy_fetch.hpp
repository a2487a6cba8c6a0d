// The one request the service sends on its own: the proxy settings of the logged-in user's main
// process, which the service adopts before it probes the network.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipc/data/data.hpp"

namespace libtovarind::ipc {

// (proxy setting, value of "allow-websocket").
using ProxySettings = std::pair<std::optional<Socks5Server>, std::string>;

// Time allowed for connecting to the main process, and again for its answer.
inline constexpr std::uint64_t proxy_fetch_timeout_ms = 1000;

// Asks the main process (the socket of the empty postfix) for its proxy settings. When it
// answers `SocksWs` with a pair, the pair is stored locally (`set_socks`, then the option
// "allow-websocket") and returned as received; on any other outcome nothing is stored and the
// local values are returned. Never fails; logs nothing; the connection is closed on return.
boost::asio::awaitable<ProxySettings> fetch_proxy_settings();

}  // namespace libtovarind::ipc
