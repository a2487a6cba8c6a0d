// Entry points of the network probes that the request handler starts: the rendezvous-server
// latency test (common/latency_test.hpp), and the NAT-type probe (common/nat_probe.hpp) on a
// change of the transport mode.
#pragma once

namespace libtovarind::common {

// Body of the latency-test thread that a `TestRendezvousServer` request starts.
void latency_test_thread();

// Called when a `Socks` or `Options` request has been handled (or abandoned on the way), with
// whether the service connected directly (no proxy, no WebSocket) before it. When the mode
// changed between direct and proxy/WebSocket, the probe threads start.
void restart_probes_on_mode_change(bool was_direct);

// Starts the probe threads, detached, without waiting for them.
void spawn_probe_threads();

}  // namespace libtovarind::common
