// The NAT-type probe: two connections to the rendezvous server (its port, then the port below,
// the second from the very local address of the first), each asking which source port the
// server saw. The same port both times is ASYMMETRIC, different ports SYMMETRIC; while a proxy
// or the WebSocket transport is in use nothing is measured and SYMMETRIC is stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "kvt_common/rendezvous/envelope.hpp"
#include "kvt_common/result.hpp"
#include "kvt_common/net/stream.hpp"

namespace libtovarind::common {

// Limits of the probe: each connection, and each read of the reply.
inline constexpr std::uint64_t nat_probe_timeout_ms = 18000;
// The longest wait between two attempts, in units of the thread's back-off (seconds).
inline constexpr std::int64_t nat_probe_longest_wait = 300;

// Brings the proxy and WebSocket settings of the user's main process into the local
// configuration (the IPC client's fetch); run once by each probe thread before it measures.
// This module sits below the IPC layer, so the start-up installs it; with none installed the
// local settings are used as they are.
using ProxySettingsRefresh = std::function<boost::asio::awaitable<void>()>;
void set_proxy_settings_refresh(ProxySettingsRefresh refresh);

// Body of the probe thread. Only one works at a time: a thread started while another one runs
// ends at once. Asks the user's main process for its proxy settings first, then measures until
// a type is stored, waiting 1, 3, 7, ... and at most 300 s between attempts. While the server
// never answers and nothing stores a type, the thread keeps trying for the life of the process.
void nat_probe_thread();

// The same with each second of waiting replaced by `wait_unit`, so that tests can watch the
// retries. The service always uses `nat_probe_thread`.
void nat_probe_thread_with_wait_unit(std::chrono::milliseconds wait_unit);

// Whether a probe thread is past its entry check.
bool nat_probe_running() noexcept;

// The next wait after `wait` (both in back-off units): 2 * wait + 1, at most 300.
std::int64_t next_nat_probe_wait(std::int64_t wait) noexcept;

// One measurement. True when a type was determined and stored, false when a reply was missing
// or gave no port; an error when a connection or a send failed.
boost::asio::awaitable<kvt_common::Result<bool>> probe_nat_type();

// The reply to a request: up to two frames, each read within `timeout_ms` (18000 when none);
// an envelope of body 25 is passed over once. None on a time-out, the end of the stream, a read
// error, a frame that is no envelope, or two body-25 envelopes.
boost::asio::awaitable<std::optional<kvt_common::rendezvous::RendezvousEnvelope>>
read_envelope_reply(kvt_common::stream::TransportStream& stream,
                    std::optional<std::uint64_t> timeout_ms);

}  // namespace libtovarind::common
