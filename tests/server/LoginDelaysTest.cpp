// SPDX-License-Identifier: MIT
// Tests of the waits after wrong passwords: the schedule, each peer and network apart, forgetting,
// and a table that a flood of addresses cannot empty.
#include "server/LoginDelays.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = CLoginDelays::Clock;

LoginPeer V4(uint32_t address) {
    return LoginPeer::V4(address);
}

LoginPeer V6(const char* text) {
    in6_addr address{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    return LoginPeer::V6(address);
}

constexpr uint32_t kGuesser = 0xC0A80117; // 192.168.1.23

TEST(LoginDelaysTest, EachFailureInARowWaitsLongerUpToTheLongest) {
    CLoginDelays delays;
    const Clock::time_point start = Clock::now();
    const std::chrono::milliseconds expected[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 8s, 8s};
    Clock::time_point now = start;
    EXPECT_EQ(delays.NextVerdict(V4(kGuesser), now), now);
    for (const auto wait : expected) {
        EXPECT_EQ(delays.Failed(V4(kGuesser), now) - now, wait);
        EXPECT_EQ(delays.NextVerdict(V4(kGuesser), now) - now, wait);
        now += 1s;
    }
    EXPECT_EQ(delays.Failures(V4(kGuesser), now), 8);
    // Counted from the last failure: once the wait is over, the next verdict may come at once.
    EXPECT_EQ(delays.NextVerdict(V4(kGuesser), now + 9s), now + 9s);
    EXPECT_EQ(delays.Failures(V4(kGuesser), now + 11min), 0);
    EXPECT_EQ(delays.Failed(V4(kGuesser), now + 11min) - (now + 11min), 250ms);
}

// A peer does not pay for another's guesses, until a network's addresses guess together: then
// the whole network waits by the schedule, counted from its fourth address.
TEST(LoginDelaysTest, NetworksCountTheirAddressesApartFromOtherNetworks) {
    struct Case {
        const char* name;
        LoginPeer first;
        LoginPeer sameNetwork[4];
        LoginPeer otherNetwork;
    };
    const Case cases[] = {
        {"IPv4 /24",
         V4(0x0A000101),
         {V4(0x0A000102), V4(0x0A000103), V4(0x0A0001FE), V4(0x0A000180)},
         V4(0x0A000201)},
        {"IPv6 /64",
         V6("2001:db8:1:2::1"),
         {V6("2001:db8:1:2::2"), V6("2001:db8:1:2:ffff::3"), V6("2001:db8:1:2:1:2:3:4"),
          V6("2001:db8:1:2::5")},
         V6("2001:db8:1:3::1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLoginDelays delays;
        const Clock::time_point now = Clock::now();
        delays.Failed(c.first, now);
        delays.Failed(c.first, now);
        // One address guessing is its own business: its neighbours' answers are not held.
        EXPECT_EQ(delays.NextVerdict(c.sameNetwork[0], now), now);
        EXPECT_EQ(delays.Failed(c.sameNetwork[0], now) - now, 250ms);
        EXPECT_EQ(delays.Failed(c.sameNetwork[1], now) - now, 250ms);
        // The fourth address of the network starts the network's own count.
        EXPECT_EQ(delays.Failed(c.sameNetwork[2], now) - now, 250ms);
        EXPECT_EQ(delays.NetworkFailures(c.first, now), 4);
        EXPECT_EQ(delays.NextVerdict(c.sameNetwork[3], now) - now, 250ms);
        EXPECT_EQ(delays.Failed(c.sameNetwork[3], now) - now, 500ms);
        EXPECT_EQ(delays.NextVerdict(c.otherNetwork, now), now);
    }
    EXPECT_TRUE(V4(0x0A000101).IsV4());
    EXPECT_FALSE(V6("2001:db8::1").IsV4());
    EXPECT_TRUE(V6("::ffff:10.0.1.1") == V4(0x0A000101));
}

// A flood of addresses, each guessing once, takes the places of those that cost least, never of
// a peer with a longer count, which keeps its wait.
TEST(LoginDelaysTest, AFloodOfAddressesCannotPushAGuesserOut) {
    CLoginDelays delays;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        delays.Failed(V4(kGuesser), start);
    }
    // Each from its own /24, so no network's count holds them back.
    for (uint32_t i = 0; i < 3000; ++i) {
        const Clock::time_point now = start + std::chrono::milliseconds(i);
        delays.Failed(V4(0x0B000001 + (i << 8)), now);
    }
    const Clock::time_point after = start + 3s;
    EXPECT_EQ(delays.Failures(V4(kGuesser), after), 4);
    EXPECT_EQ(delays.Failed(V4(kGuesser), after) - after, 4s);
    // The last newcomers found a place once the first ones' waits were over.
    EXPECT_EQ(delays.Failures(V4(0x0B000001 + (2999u << 8)), after), 1);
}

} // namespace
