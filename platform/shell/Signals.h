// SPDX-License-Identifier: MIT
// The termination requests (SIGTERM, SIGINT) as a descriptor that an event loop can watch.
#pragma once

namespace platform {

// From now on SIGTERM and SIGINT no longer end the program at once: each makes the returned
// descriptor readable, for a notifier on the window thread to act on. -1 when that cannot be set
// up; the signals then keep their default. A second call returns the same descriptor.
int WatchStopSignals();

// Takes one request off the descriptor that WatchStopSignals returned.
void TakeStopSignal(int descriptor);

} // namespace platform
