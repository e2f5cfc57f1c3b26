// SPDX-License-Identifier: MIT
// A free loopback port for the benchmarks' servers.
#pragma once

namespace bench {

// The kernel picks a free port; the probe is closed again before the server binds it. Ends the
// program with a message when no port can be had: no figure would mean anything.
int FreePort();

} // namespace bench
