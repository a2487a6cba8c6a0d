// The rendezvous-server latency test: for every configured server, how long it takes to open a
// connection to it (and close it again). Each result goes into the configuration store's latency
// table as it comes in, which makes the fastest reachable server the stored one; the table is
// emptied when every measurement has ended. No rendezvous message is sent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace libtovarind::common {

// Limit of each connection.
inline constexpr std::uint64_t latency_test_timeout_ms = 18000;

// Body of the thread a `TestRendezvousServer` request starts: one test on a runtime of its own.
// Nothing keeps two tests from running at once; they share the table, and the first to end
// empties it.
void latency_test_thread();

// One whole test: every server of the list measured at the same time; a list of fewer than two
// servers measures, records and clears nothing.
boost::asio::awaitable<void> test_server_latencies();

// Records the latency of `server` in microseconds, -1 when no connection could be opened. The
// address is the server text with port 21116 added when it has none; the table is keyed by the
// text as listed.
boost::asio::awaitable<void> measure_server_latency(std::string server);

namespace detail {
// Benchmark hook: called after each measurement has been recorded, with the server text and its
// latency in microseconds.
using LatencyObserver = void (*)(std::string_view server, std::int64_t latency);
void set_latency_observer(LatencyObserver observer) noexcept;
}  // namespace detail

}  // namespace libtovarind::common
