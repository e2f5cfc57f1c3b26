// SPDX-License-Identifier: MIT
// The registry of chosen call results as tests set and read it: the calls a test can fail or
// count, their chosen results and counts, and the format SetFormat accepted. The layer's own side
// is CallResults.h; both are carried out in CallResults.cpp.
#pragma once

#include "platform/com/Com.h"

namespace platform::dshow {

// The platform calls whose result a test can choose.
enum class Call {
    CreateDeviceEnumerator,
    CreateClassEnumerator,
    EnumNext,
    BindToStorage,
    ReadProperty,
    BindToObject,
    CreateFilterGraph,
    CreateCaptureGraphBuilder,
    SetFiltergraph,
    QueryMediaControl,
    AddFilter,
    FindInterface,
    GetFormat,
    SetFormat,
    CreateSampleGrabber,
    QuerySampleGrabber,
    SetMediaType,
    SetOneShot,
    SetBufferSamples,
    SetCallback,
    CreateNullRenderer,
    RenderStream,
    Run,
    Stop,
    QueryPropertyPages,
    QueryFilterInfo,
    GetPages,
    OpenPropertyFrame,
    Count
};

// The last frame interval (100 ns units) that SetFormat accepted, and the size: what tests of
// the format step read back. 0 before any.
struct AcceptedFormat {
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME interval = 0;
    bool videoInfo2 = false;
};

// From the (skip + 1)-th call on, the call returns result. A failure code replaces the call;
// a success code other than S_OK lets the call do its work and then returns the code.
void InjectResult(Call call, HRESULT result, int skip = 0);
// Removes every injected result and zeroes the call counts.
void ClearInjectedResults();
// How often the call was made since the last ClearInjectedResults.
int CallCount(Call call);

// What the last SetFormat accepted; all 0 before any.
AcceptedFormat LastAcceptedFormat();

} // namespace platform::dshow
