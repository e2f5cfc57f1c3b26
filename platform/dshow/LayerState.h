// SPDX-License-Identifier: MIT
// What the layer's product code reads that its test interface may set: the clocks, whether the
// system's devices are listed, and the count of live pipelines.
#pragma once

#include <chrono>

namespace platform::dshow {

// The capture layer's clocks; the defaults are the product's, and tests may shorten them.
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
    // How long Stop waits for a pipeline to let its device go before leaving that to the
    // pipeline's own thread.
    std::chrono::milliseconds stopWait{250};
};
CaptureClocks GetCaptureClocks();
void ChooseCaptureClocks(const CaptureClocks& clocks);

// Whether the walks include the system's devices (tests turn them off).
bool RealDevicesShown();
void ShowRealDevices(bool shown);

// Counts pipelines made and torn down, and of those the ones whose source is PipeWire's.
void CountPipeline(int change, bool pipewire);
// Capture pipelines not yet torn down, in every graph of the process.
int LiveCapturePipelines();
// Pipelines of PipeWire's sources not yet torn down: while any lives, PipeWire's provider
// must not be stopped.
int LivePipeWirePipelines();

} // namespace platform::dshow
