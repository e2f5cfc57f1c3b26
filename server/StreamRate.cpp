// SPDX-License-Identifier: MIT
// CStreamRate: the byte counts of the stream's recent spans of time.
#include "server/StreamRate.h"

#include <algorithm>

namespace {

int64_t SpanOf(CStreamRate::Clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Spans count from 1, so the zeroed slots of a new object belong to no span.
    return ms / CStreamRate::kSlotMs + 1;
}

size_t SlotOf(int64_t span) {
    return static_cast<size_t>(span % CStreamRate::kSlots);
}

} // namespace

void CStreamRate::Add(Clock::time_point now, uint64_t bytes) {
    const int64_t span = SpanOf(now);
    const size_t slot = SlotOf(span);
    if (m_span[slot] != span) {
        m_span[slot] = span;
        m_bytes[slot] = 0;
    }
    m_bytes[slot] += bytes;
}

uint64_t CStreamRate::Since(Clock::time_point now, int ms) const {
    const int64_t last = SpanOf(now);
    // The slot of the present moment is only partly over: counting it whole, and the oldest one
    // too, errs on the side of more bytes, so nobody is called behind who is not.
    const int64_t spans = std::clamp(ms, 0, kLongestMs) / kSlotMs + 1;
    uint64_t total = 0;
    for (int64_t span = last; span > last - spans && span > 0; --span) {
        const size_t slot = SlotOf(span);
        if (m_span[slot] == span) {
            total += m_bytes[slot];
        }
    }
    return total;
}
