// SPDX-License-Identifier: MIT
// The tests' interface to the server's clocks (Clocks.h): shortened, so that a test waits for an
// event with a short bound rather than the product's.
#pragma once

#include "platform/net/Clocks.h"

namespace platform {

// Takes effect at once on every thread; set it while no server runs, and set the defaults
// (ServerClocks{}) back afterwards.
void SetServerClocks(const ServerClocks& clocks);

} // namespace platform
