// SPDX-License-Identifier: MIT
// Where a running graph's device stands, as the watch sees it: delivering, stalled, lost, back.
#pragma once

namespace platform::dshow {

// The watch runs on a thread of the graph's own while the graph runs (FilterGraph::Watch, in
// DeviceWatch.cpp): the first frame of a start is told (EC_STATE_CHANGE) or its failure
// (EC_ERRORABORT); a device that fails, stalls or leaves the system's list is given up
// (EC_DEVICE_LOST, 0), a stalled one that is still listed keeps its link; while it is lost, it
// is looked for now and then, and at once when the monitor lists a device that could be it;
// one that offers the same format and delivers is taken up (EC_DEVICE_LOST, 1).
enum class WatchPhase {
    Starting,  // the first run, before its first frame
    Running,   // delivering
    Stalled,   // delivered nothing for a while but still listed: its link is kept
    Lost,      // no run; looked for
    Returning, // a run on a device that came back, before its first frame
    Over,      // the first run failed; nothing more is tried
};

} // namespace platform::dshow
