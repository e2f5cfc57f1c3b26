// SPDX-License-Identifier: MIT
// The watch on PipeWire itself: a connection of its own to the daemon, which breaks when the
// daemon ends, and is made again when a daemon answers.
#pragma once

namespace platform::dshow {

// Follows PipeWire through a connection of the process's own, on a thread of its own. When the
// connection breaks (the daemon ended, crashed or was stopped), gone is called: the monitors'
// connection is gone too. When a daemon answers again, on a socket made anew or on the one a
// service manager kept for socket activation, or answers for the first time after this process
// started without one, back is called. Watched once for the process; later calls do nothing.
void WatchPipeWire(void (*gone)(), void (*back)());

// Whether the watch has seen PipeWire's connection break and no daemon answer since.
bool PipeWireGone();

} // namespace platform::dshow
