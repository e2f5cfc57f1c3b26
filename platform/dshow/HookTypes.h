// SPDX-License-Identifier: MIT
// What the layer's test hooks and its test interface both speak of: the calls a test can fail
// or count, and the format SetFormat accepted.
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

} // namespace platform::dshow
