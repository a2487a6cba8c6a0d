// Entry points of the network probes that the request handler starts: the rendezvous-server
// latency test (common/latency_test.hpp), and the public-IPv6 detection
// (common/ipv6_detection.hpp) with the NAT-type probe (common/nat_probe.hpp) on a change of the
// transport mode.
#pragma once

#include <functional>

namespace libtovarind::common {

// Body of the latency-test thread that a `TestRendezvousServer` request starts.
void latency_test_thread();

// Called when a `Socks` or `Options` request has been handled (or abandoned on the way), with
// whether the service connected directly (no proxy, no WebSocket) before it. When the mode
// changed between direct and proxy/WebSocket, the probe threads start.
void restart_probes_on_mode_change(bool was_direct);

// Starts the probe threads, detached: the public-IPv6 detection, then the NAT-type probe. A
// thread that cannot be made is logged as an Error and left out; nothing is thrown.
void spawn_probe_threads();

// What a mode change starts; `spawn_probe_threads` unless replaced. Tests of the request
// handler put a recorder here so that handling a request reaches no network; an empty function
// puts `spawn_probe_threads` back. Returns the one it replaced.
using ProbeStarter = std::function<void()>;
ProbeStarter set_probe_starter(ProbeStarter starter);

}  // namespace libtovarind::common
