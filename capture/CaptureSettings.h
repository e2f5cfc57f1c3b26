// SPDX-License-Identifier: MIT
// The settings record that the window fills and the camera session reads, and the resolution table.
#pragma once

#include <cstdint>

#include "platform/com/Com.h"

struct CaptureSettings {
    int32_t port;        // TCP port; the server uses the low 16 bits
    int32_t formatIndex; // index into the resolution table; -1 when nothing is selected
    int32_t rate;        // frames per second asked of the device
    // The next three are written by the window thread and read per frame by the streaming
    // thread: access them only through LoadOption/StoreOption while a session may run.
    int32_t quality;       // JPEG quality, 0 to 100
    int32_t gray;          // 1: grayscale frames
    int32_t smoothing;     // 0 or 1, handed to the encoder as is
    WCHAR deviceName[260]; // friendly name, zero-terminated
    // Which device of that name (ListedCamera::identity), zero-terminated; empty: the first.
    WCHAR deviceIdentity[260];
};

// The program's one settings record.
extern CaptureSettings CurrentSettings;

// Relaxed atomic access to a live option, free of data races without a lock.
int32_t LoadOption(int32_t& field);
void StoreOption(int32_t& field, int32_t value);

struct Resolution {
    int32_t width;
    int32_t height;
};

constexpr int ResolutionCount = 14;

// The picture size for a format index; any index outside the table gives 0 x 0.
Resolution ResolutionFor(int32_t formatIndex);
