// SPDX-License-Identifier: MIT
// The session's device name from a test's plain ASCII text.
#pragma once

#include <cstddef>
#include <iterator>

#include "capture/CaptureSettings.h"

namespace testsession {

// Widens name into settings.deviceName, cut to fit and zero-terminated.
inline void SetDeviceName(CaptureSettings& settings, const char* name) {
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < std::size(settings.deviceName); ++i) {
        settings.deviceName[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
    }
    settings.deviceName[i] = 0;
}

} // namespace testsession
