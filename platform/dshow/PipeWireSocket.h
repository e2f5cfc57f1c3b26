// SPDX-License-Identifier: MIT
// The watch on PipeWire's socket, which PipeWire makes anew each time it starts.
#pragma once

namespace platform::dshow {

// PipeWire makes its socket when it starts: the first time after this process (a login where
// the program was quicker), or again after it ended or crashed. Either way the monitors'
// connection, if any, is gone: made is then called, on the watch's thread. Watched once for
// the process; later calls do nothing.
void WatchPipeWireSocket(void (*made)());

} // namespace platform::dshow
