// SPDX-License-Identifier: MIT
// The system device enumerator, as the class table creates it.
#pragma once

#include "platform/com/Com.h"

namespace platform::dshow {

HRESULT CreateSystemDeviceEnum(REFIID riid, void** object);

} // namespace platform::dshow
