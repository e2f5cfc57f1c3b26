// SPDX-License-Identifier: MIT
// The capture layer's clocks: handed to a graph by whoever makes it (ICaptureClocks); the
// defaults are the product's, and tests hand shorter ones.
#pragma once

#include <chrono>

namespace platform::dshow {

struct CaptureClocks {
    // A start, or a take-up of a device that came back, that has delivered no frame for this
    // long counts as a lost device (a slow first frame alone never fails a start).
    std::chrono::milliseconds firstFrame{20000};
    // While a device is lost, how often it is looked for besides the system's news.
    std::chrono::milliseconds retryPause{2000};
    // A running device that delivers nothing for three of its frame intervals, and never for
    // less than this, is stalled.
    std::chrono::milliseconds stallFloor{2000};
    // A stalled device that is still listed keeps its link for this long (a camera that froze
    // and resumes goes on at once); then it is taken up anew, in case the link itself is stuck.
    std::chrono::milliseconds stallKept{10000};
};

} // namespace platform::dshow
