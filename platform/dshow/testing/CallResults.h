// SPDX-License-Identifier: MIT
// The calls whose result a test can choose, and what SetFormat accepted: the layer's side of the
// registry that tests set and read back (HookTypes.h). Included only by the sources whose calls
// a test can fail or count.
#pragma once

#include "platform/dshow/plumbing/ComObject.h"
#include "platform/dshow/testing/HookTypes.h"

namespace platform::dshow {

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

// Records what SetFormat accepted.
void RecordAcceptedFormat(const AcceptedFormat& format);

} // namespace platform::dshow
