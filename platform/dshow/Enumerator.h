// SPDX-License-Identifier: MIT
// The system device enumerator, as the class table creates it.
#pragma once

#include "platform/com/Com.h"

namespace orvelle::dshow {

HRESULT CreateSystemDeviceEnum(REFIID riid, void** object);

} // namespace orvelle::dshow
