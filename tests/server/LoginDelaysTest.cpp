// SPDX-License-Identifier: MIT
// Tests of the delays after wrong passwords: the schedule, each peer apart, forgetting.
#include "server/LoginDelays.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = CLoginDelays::Clock;

TEST(LoginDelaysTest, EachFailureInARowWaitsLongerUpToTheLongest) {
    CLoginDelays delays;
    const Clock::time_point start = Clock::now();
    const std::chrono::milliseconds expected[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 8s, 8s};
    Clock::time_point now = start;
    for (const auto wait : expected) {
        EXPECT_EQ(delays.Failed(1, now) - now, wait);
        now += 1s;
    }
    EXPECT_EQ(delays.Failures(1, now), 8);
}

TEST(LoginDelaysTest, PeersCountApartAndAGoodPasswordOrQuietStartsAgain) {
    CLoginDelays delays;
    const Clock::time_point now = Clock::now();
    delays.Failed(1, now);
    delays.Failed(1, now);
    // Another peer does not pay for the first one's guesses.
    EXPECT_EQ(delays.Failed(2, now) - now, 250ms);
    delays.Succeeded(1);
    EXPECT_EQ(delays.Failures(1, now), 0);
    EXPECT_EQ(delays.Failed(1, now) - now, 250ms);

    delays.Failed(2, now);
    EXPECT_EQ(delays.Failures(2, now + 11min), 0);
    const Clock::time_point later = now + 11min;
    EXPECT_EQ(delays.Failed(2, later) - later, 250ms);
}

// A flood of addresses takes the places of the oldest, never of a peer guessing now.
TEST(LoginDelaysTest, AFloodOfPeersForgetsTheOldestFirst) {
    CLoginDelays delays;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        delays.Failed(7, start);
    }
    for (uint32_t peer = 100; peer < 1100; ++peer) {
        const Clock::time_point now = start + std::chrono::milliseconds(peer);
        delays.Failed(peer, now);
        if (peer % 50 == 0) {
            delays.Failed(7, now);
        }
    }
    EXPECT_GT(delays.Failures(7, start + 2s), 4);
    EXPECT_EQ(delays.Failures(1099, start + 2s), 1);
    EXPECT_EQ(delays.Failures(100, start + 2s), 0);
}

} // namespace
