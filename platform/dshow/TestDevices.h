// SPDX-License-Identifier: MIT
// The test interface of the capture layer: synthetic devices (SyntheticDevice.h), the clocks, the
// system's devices shown, live pipelines and the device monitors (LayerState.h), and chosen call
// failures, call counts and what SetFormat accepted, declared here.
#pragma once

#include "platform/com/Com.h"
#include "platform/dshow/HookTypes.h"
#include "platform/dshow/LayerState.h"
#include "platform/dshow/SyntheticDevice.h"

namespace platform::dshow {

// From the (skip + 1)-th call on, the call returns result. A failure code replaces the call;
// a success code other than S_OK lets the call do its work and then returns the code.
void InjectResult(Call call, HRESULT result, int skip = 0);
// Removes every injected result and zeroes the call counts.
void ClearInjectedResults();
// How often the call was made since the last ClearInjectedResults.
int CallCount(Call call);

// What the last SetFormat accepted (HookTypes.h); all 0 before any.
AcceptedFormat LastAcceptedFormat();

} // namespace platform::dshow
