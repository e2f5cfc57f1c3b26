// SPDX-License-Identifier: MIT
// The server's clocks, each an atomic count of milliseconds: read on the senders' every round,
// set by tests on their own thread.
#include "platform/net/Clocks.h"

#include <atomic>
#include <cstdint>

namespace platform {

namespace {

using Ms = std::chrono::milliseconds;

const ServerClocks kProduct;

std::atomic<int64_t> sendBound{kProduct.sendBound.count()};
std::atomic<int64_t> readerBound{kProduct.readerBound.count()};
std::atomic<int64_t> headWait{kProduct.headWait.count()};
std::atomic<int64_t> firstFrameWait{kProduct.firstFrameWait.count()};
std::atomic<int64_t> loginFirst{kProduct.loginFirst.count()};
std::atomic<int64_t> loginLongest{kProduct.loginLongest.count()};
std::atomic<int64_t> acceptWait{kProduct.acceptWait.count()};

Ms Read(const std::atomic<int64_t>& clock) {
    return Ms(clock.load(std::memory_order_relaxed));
}

} // namespace

ServerClocks GetServerClocks() {
    ServerClocks clocks;
    clocks.sendBound = Read(sendBound);
    clocks.readerBound = Read(readerBound);
    clocks.headWait = Read(headWait);
    clocks.firstFrameWait = Read(firstFrameWait);
    clocks.loginFirst = Read(loginFirst);
    clocks.loginLongest = Read(loginLongest);
    clocks.acceptWait = Read(acceptWait);
    return clocks;
}

void ChooseServerClocks(const ServerClocks& clocks) {
    sendBound = clocks.sendBound.count();
    readerBound = clocks.readerBound.count();
    headWait = clocks.headWait.count();
    firstFrameWait = clocks.firstFrameWait.count();
    loginFirst = clocks.loginFirst.count();
    loginLongest = clocks.loginLongest.count();
    acceptWait = clocks.acceptWait.count();
}

} // namespace platform
