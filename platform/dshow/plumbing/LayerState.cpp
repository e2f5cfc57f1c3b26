// SPDX-License-Identifier: MIT
// The layer's state that tests may set or read: the system's devices shown, live pipelines.
#include "platform/dshow/plumbing/LayerState.h"

#include <atomic>
#include <mutex>

namespace platform::dshow {

namespace {

// Guards realDevicesShown: tests set it on their thread, the layer reads it on any.
std::mutex stateLock;
bool realDevicesShown = true;
std::atomic<int> livePipelines{0};
std::atomic<int> livePipeWirePipelines{0};
std::atomic<int> pipelinesMade{0};

} // namespace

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
    if (change > 0) {
        pipelinesMade += change;
    }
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

int PipelinesMade() {
    return pipelinesMade.load();
}

} // namespace platform::dshow
