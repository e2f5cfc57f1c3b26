// SPDX-License-Identifier: MIT
// The layer's state that tests may set: clocks, the system's devices shown, live pipelines.
#include "platform/dshow/plumbing/LayerState.h"

#include <atomic>
#include <mutex>

namespace platform::dshow {

namespace {

// Guards clocks and realDevicesShown: tests set them on their thread, the layer reads them on
// any.
std::mutex stateLock;
CaptureClocks clocks;
bool realDevicesShown = true;
std::atomic<int> livePipelines{0};
std::atomic<int> livePipeWirePipelines{0};

} // namespace

CaptureClocks GetCaptureClocks() {
    std::lock_guard<std::mutex> guard(stateLock);
    return clocks;
}

void SetCaptureClocks(const CaptureClocks& chosen) {
    std::lock_guard<std::mutex> guard(stateLock);
    clocks = chosen;
}

bool RealDevicesShown() {
    std::lock_guard<std::mutex> guard(stateLock);
    return realDevicesShown;
}

void SetRealDevicesShown(bool shown) {
    std::lock_guard<std::mutex> guard(stateLock);
    realDevicesShown = shown;
}

void CountPipeline(int change, bool pipewire) {
    livePipelines += change;
    if (pipewire) {
        livePipeWirePipelines += change;
    }
}

int LivePipelines() {
    return livePipelines.load();
}

int LivePipeWirePipelines() {
    return livePipeWirePipelines.load();
}

} // namespace platform::dshow
