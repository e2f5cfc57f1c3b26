// SPDX-License-Identifier: MIT
// CLoginDelays: how long the answer to a peer's wrong password is held back, so guessing is slow.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

// Wrong credentials from one peer address make its next answers wait longer: 250 ms after the
// first, doubling with each one after, at most 8 s (the login clocks of platform/net/Clocks.h);
// a peer quiet for 10 minutes starts again. A request that brought no credentials (a browser's
// first try) is no failure. Only the peer's own answer is held back: the caller keeps serving
// everyone else meanwhile and sends the 401 once the time returned has come. Any thread may call; a
// small table of recent peers, the oldest forgotten first, so a flood of addresses costs no memory.
class CLoginDelays {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::minutes kForgetAfter{10};

    // Counts a wrong password from peer (an IPv4 address, in any fixed byte order) at now;
    // returns when its answer may go out.
    Clock::time_point Failed(uint32_t peer, Clock::time_point now);
    // A good password from peer: its count starts again.
    void Succeeded(uint32_t peer);
    // Wrong passwords held against peer at now.
    int Failures(uint32_t peer, Clock::time_point now) const;

private:
    struct Entry {
        uint32_t peer = 0;
        int failures = 0;
        Clock::time_point last{};
    };

    // Guards m_entries: callers on any thread.
    mutable std::mutex m_lock;
    std::array<Entry, 256> m_entries{};
};
