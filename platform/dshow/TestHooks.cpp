// SPDX-License-Identifier: MIT
// The test interface's state (chosen results, call counts, what SetFormat accepted), and the
// test interface itself over what the layer offers. The one source that includes TestDevices.h.
#include "platform/dshow/TestHooks.h"

#include <array>
#include <mutex>

#include "platform/dshow/DeviceMonitor.h"
#include "platform/dshow/LayerState.h"
#include "platform/dshow/SyntheticDevice.h"
#include "platform/dshow/TestDevices.h"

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

} // namespace

int LivePipelines() {
    return LiveCapturePipelines();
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
    ChooseCaptureClocks(chosen);
}

void SetRealDevicesShown(bool shown) {
    ShowRealDevices(shown);
}

bool ForgetDeviceMonitors() {
    return ForgetMonitors();
}

SyntheticDevice TestPatternCamera() {
    return BuiltInTestCamera();
}

void RegisterSyntheticDevice(const SyntheticDevice& device) {
    AddSyntheticDevice(device);
}

void ClearSyntheticDevices() {
    RemoveSyntheticDevices();
}

void SetSyntheticDevicePresent(const std::u16string& name, bool present) {
    MarkSyntheticDevicePresent(name, present);
}

void SetSyntheticDeviceFrozen(const std::u16string& name, bool frozen) {
    MarkSyntheticDeviceFrozen(name, frozen);
}

} // namespace platform::dshow
