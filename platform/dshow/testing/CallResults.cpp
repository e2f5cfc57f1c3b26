// SPDX-License-Identifier: MIT
// The registry of chosen call results, call counts and what SetFormat accepted: the layer reads
// it (CallResults.h), tests set and read it back (HookTypes.h).
#include "platform/dshow/testing/CallResults.h"

#include <array>
#include <mutex>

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

} // namespace platform::dshow
