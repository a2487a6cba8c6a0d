// Entry points of the network probes that the request handler starts. The probes themselves
// (the rendezvous-server latency test, the public-IPv6 detection and the NAT-type probe) are
// not built into this service yet: these functions are their seams and do nothing for now.
#pragma once

namespace libtovarind::common {

// Body of the latency-test thread that a `TestRendezvousServer` request starts. The latency
// test is not built yet: it returns at once and measures nothing.
void latency_test_thread();

// Called when a settings change has been stored, with whether the service connected directly
// (no proxy, no WebSocket) before it. The NAT probe that would restart here when the transport
// mode changed is not built yet: it does nothing.
void restart_probes_on_mode_change(bool was_direct);

}  // namespace libtovarind::common
