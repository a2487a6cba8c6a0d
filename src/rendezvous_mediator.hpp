// The service's side of the rendezvous connection: requests that it be re-established after a
// change of the settings it depends on. The connection itself runs in another process of the
// product, which watches the flags; this service only raises them.
#pragma once

#include <array>

namespace libtovarind::rendezvous_mediator {

// Raises both restart flags, then logs "server restart".
void restart();

// The two restart flags, false until the first restart request; they never go back to false.
std::array<bool, 2> restart_flags();

// Lowers both flags again, so that each test of a program starts as a new process does. The
// service never calls it.
void clear_restart_flags_for_testing();

}  // namespace libtovarind::rendezvous_mediator
