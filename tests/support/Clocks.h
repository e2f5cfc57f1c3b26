// SPDX-License-Identifier: MIT
// The server's and the capture layer's clocks shortened while a test runs, so that it waits for
// events with short bounds rather than the product's; each test's pauses and thresholds are
// scaled by the same clock. The server's are handed to the server it makes.
#pragma once

#include <chrono>

#include "platform/dshow/testing/TestDevices.h"
#include "server/Clocks.h"

namespace shortclocks {

// The product's clocks, each divided by divisor.
inline ServerClocks Divided(int divisor) {
    const ServerClocks product;
    ServerClocks clocks;
    clocks.sendBound = product.sendBound / divisor;
    clocks.readerBound = product.readerBound / divisor;
    clocks.headWait = product.headWait / divisor;
    clocks.firstFrameWait = product.firstFrameWait / divisor;
    clocks.loginFirst = product.loginFirst / divisor;
    clocks.loginLongest = product.loginLongest / divisor;
    clocks.acceptWait = product.acceptWait / divisor;
    return clocks;
}

// Sets the capture layer's clocks for its lifetime, and the product's again at its end.
class CaptureScope {
public:
    explicit CaptureScope(const platform::dshow::CaptureClocks& clocks) {
        platform::dshow::SetCaptureClocks(clocks);
    }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    ~CaptureScope() { platform::dshow::SetCaptureClocks({}); }
};

} // namespace shortclocks
