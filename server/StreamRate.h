// SPDX-License-Identifier: MIT
// CStreamRate: how many bytes the stream carried over its last few seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class CStreamRate {
public:
    using Clock = std::chrono::steady_clock;

    // Counts bytes that the stream sent at this moment.
    void Add(Clock::time_point now, uint64_t bytes);
    // The bytes counted over the last ms milliseconds, up to a slot more, never less: a viewer with
    // more than that still unsent is at least that far behind.
    uint64_t Since(Clock::time_point now, int ms) const;

    // The longest window that Since can answer for.
    static constexpr int kSlotMs = 50;
    static constexpr int kSlots = 64;
    static constexpr int kLongestMs = (kSlots - 1) * kSlotMs;

private:
    // Fixed slots of kSlotMs each, reused round the ring: no allocation, whatever the frame rate.
    // Each slot says which span of time its count is for, so a slot left from an earlier lap of
    // the ring counts for nothing.
    std::array<uint64_t, kSlots> m_bytes{};
    std::array<int64_t, kSlots> m_span{};
};
