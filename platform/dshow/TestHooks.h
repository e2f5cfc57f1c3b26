// SPDX-License-Identifier: MIT
// The layer's side of its test interface: the chosen call results and what tests read back.
// Included only by the sources whose calls a test can fail or count.
#pragma once

#include "platform/dshow/ComObject.h"
#include "platform/dshow/HookTypes.h"
#include "platform/dshow/LayerState.h"

namespace platform::dshow {

class Device;

// Counts a call and gives the result a test chose for it, S_OK when none.
HRESULT InjectedResult(Call call);

// Runs work unless a failure was injected; a success code injected replaces S_OK afterwards.
template <class Work> HRESULT UnlessInjected(Call call, Work&& work) {
    const HRESULT injected = InjectedResult(call);
    if (FAILED(injected)) {
        return injected;
    }
    const HRESULT result = work();
    return result == S_OK ? injected : result;
}

// A hand-out for an interface table whose call a test can fail.
template <Call call> HRESULT HandUnlessInjected(IUnknown* pointer, void** object) {
    return UnlessInjected(call, [&] { return Hand(pointer, object); });
}

// Whether a synthetic device was registered to fail its property bag, or its name in the bag.
bool FailsPropertyBag(const Device& device);
bool FailsFriendlyName(const Device& device);

// Records what SetFormat accepted.
void RecordAcceptedFormat(const AcceptedFormat& format);

} // namespace platform::dshow
