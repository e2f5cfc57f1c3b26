// SPDX-License-Identifier: MIT
// The capture graph builder, as the class table creates it.
#pragma once

#include "platform/com/Com.h"

namespace platform::dshow {

HRESULT CreateCaptureGraphBuilder(REFIID riid, void** object);

} // namespace platform::dshow
