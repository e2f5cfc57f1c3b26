// SPDX-License-Identifier: MIT
// The server's and the capture layer's clocks shortened while a test runs, so that it waits for
// events with short bounds rather than the product's; each test's pauses and thresholds are
// scaled by the same clock.
#pragma once

#include <chrono>

#include "platform/dshow/testing/TestDevices.h"
#include "platform/net/TestClocks.h"

namespace shortclocks {

// The product's clocks, each divided by divisor.
inline platform::ServerClocks Divided(int divisor) {
    const platform::ServerClocks product;
    platform::ServerClocks clocks;
    clocks.sendBound = product.sendBound / divisor;
    clocks.readerBound = product.readerBound / divisor;
    clocks.headWait = product.headWait / divisor;
    clocks.firstFrameWait = product.firstFrameWait / divisor;
    clocks.loginFirst = product.loginFirst / divisor;
    clocks.loginLongest = product.loginLongest / divisor;
    clocks.acceptWait = product.acceptWait / divisor;
    return clocks;
}

// Sets the clocks for its lifetime, and the product's again at its end; made before the server
// or client set it serves and ended after it.
class Scope {
public:
    explicit Scope(const platform::ServerClocks& clocks) : m_clocks(clocks) {
        platform::SetServerClocks(clocks);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { platform::SetServerClocks({}); }

    const platform::ServerClocks& Clocks() const { return m_clocks; }
    // The send bound, for a test's pauses and thresholds.
    std::chrono::milliseconds Bound() const { return m_clocks.sendBound; }

private:
    platform::ServerClocks m_clocks;
};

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
