// SPDX-License-Identifier: MIT
// What the layer's product code reads that its tests may set: the clocks, whether the system's
// devices are listed; and what tests may read or reset: the count of live pipelines, the device
// monitors.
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
// The clocks of the process's graphs: each run of a graph takes them as they are when it starts.
CaptureClocks GetCaptureClocks();
void SetCaptureClocks(const CaptureClocks& clocks);

// Whether the walks include the system's devices; tests turn them off so that the list holds
// exactly what they registered.
bool RealDevicesShown();
void SetRealDevicesShown(bool shown);

// Counts pipelines made and torn down, and of those the ones whose source is PipeWire's.
void CountPipeline(int change, bool pipewire);
// Capture pipelines not yet torn down, in every graph of the process: a run given up while its
// device still blocks is torn down by its own thread once the device lets go.
int LivePipelines();
// Pipelines of PipeWire's sources not yet torn down: while any lives, PipeWire's provider
// must not be stopped.
int LivePipeWirePipelines();

// Stops and drops the process's device monitors (DeviceMonitor.cpp), so that the next walk
// starts new ones: for a test that registers a device provider or starts a PipeWire daemon of
// its own. Refused (false) while a capture pipeline lives, since a PipeWire source shares the
// monitor's connection.
bool ForgetDeviceMonitors();

} // namespace platform::dshow
