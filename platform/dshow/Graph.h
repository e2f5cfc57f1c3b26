// SPDX-License-Identifier: MIT
// The filter graph and the capture graph builder, as the class table creates them.
#pragma once

#include "platform/com/Com.h"

namespace platform::dshow {

HRESULT CreateFilterGraph(REFIID riid, void** object);
HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object);

} // namespace platform::dshow
