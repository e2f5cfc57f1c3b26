// SPDX-License-Identifier: MIT
// The test interface's state: chosen results, call counts, what SetFormat accepted, live pipelines.
#include "platform/dshow/TestHooks.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/dshow/DeviceList.h"

namespace platform::dshow {

namespace {

struct Injection {
    bool set = false;
    HRESULT result = S_OK;
    int skip = 0;
};

// Guards everything below: tests set it on their thread, the layer reads it on any.
std::mutex registryLock;
std::array<Injection, size_t(Call::Count)> injections;
std::array<int, size_t(Call::Count)> callCounts{};
AcceptedFormat lastAccepted;
bool realDevicesShown = true;
CaptureClocks clocks;
std::atomic<int> livePipelines{0};
std::atomic<int> livePipeWirePipelines{0};

} // namespace

void CountPipeline(int change, bool pipewire) {
    livePipelines += change;
    if (pipewire) {
        livePipeWirePipelines += change;
    }
}

int LivePipeWirePipelines() {
    return livePipeWirePipelines.load();
}

int LivePipelines() {
    return livePipelines.load();
}

HRESULT InjectedResult(Call call) {
    std::lock_guard<std::mutex> guard(registryLock);
    const auto index = size_t(call);
    const int made = callCounts[index]++;
    const Injection& injection = injections[index];
    return injection.set && made >= injection.skip ? injection.result : S_OK;
}

void InjectResult(Call call, HRESULT result, int skip) {
    std::lock_guard<std::mutex> guard(registryLock);
    injections[size_t(call)] = {true, result, skip};
    callCounts[size_t(call)] = 0;
}

void ClearInjectedResults() {
    std::lock_guard<std::mutex> guard(registryLock);
    injections.fill({});
    callCounts.fill(0);
    lastAccepted = {};
}

int CallCount(Call call) {
    std::lock_guard<std::mutex> guard(registryLock);
    return callCounts[size_t(call)];
}

void RecordAcceptedFormat(const AcceptedFormat& format) {
    std::lock_guard<std::mutex> guard(registryLock);
    lastAccepted = format;
}

AcceptedFormat LastAcceptedFormat() {
    std::lock_guard<std::mutex> guard(registryLock);
    return lastAccepted;
}

void SetCaptureClocks(const CaptureClocks& chosen) {
    std::lock_guard<std::mutex> guard(registryLock);
    clocks = chosen;
}

CaptureClocks GetCaptureClocks() {
    std::lock_guard<std::mutex> guard(registryLock);
    return clocks;
}

void SetRealDevicesShown(bool shown) {
    std::lock_guard<std::mutex> guard(registryLock);
    realDevicesShown = shown;
}

bool RealDevicesShown() {
    std::lock_guard<std::mutex> guard(registryLock);
    return realDevicesShown;
}

} // namespace platform::dshow
