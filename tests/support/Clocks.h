// SPDX-License-Identifier: MIT
// The server's clocks shortened for a test, so that it waits for events with short bounds rather
// than the product's; each test's pauses and thresholds are scaled by the same clock. They are
// handed to the server it makes, as the capture layer's are to the graphs it makes.
#pragma once

#include <chrono>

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

} // namespace shortclocks
