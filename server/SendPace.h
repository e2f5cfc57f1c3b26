// SPDX-License-Identifier: MIT
// CSendPace: whether a viewer's connection has room for a new part, so that every picture it is
// shown is as fresh as its link allows and its link is kept as full as the stream fills it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/net/Winsock.h"

class CSendPace {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a new part of partBytes may start on s now. keptUp: the viewer took the part of the
    // frame just before this one. queued is set to the connection's whole send queue (0 when it
    // was not looked at), the drop bound's measure of progress.
    bool MayStart(SOCKET s, size_t partBytes, bool keptUp, long& queued, Clock::time_point now);
    // The system could not take a part whole at once: the queue is looked at before the next.
    void LookAgain() { m_unchecked = 0; }

    // Whether what is queued leaves room for a new part: the backlog not yet on the wire within
    // a share of a part, and all of it, in flight or not, within that share and what the path
    // needs in flight to stay full at rate (bytes a second). keptUp: the viewer took the part of
    // the frame before.
    static bool Fits(long queued, const SendPath& path, long long rate, size_t partBytes,
                     bool keptUp);

private:
    // The delivery rate the budget counts on: the highest measured lately, so that a rate
    // measured while the sender held back (lower than the path's) never makes it hold back more.
    void Learn(const SendPath& path, Clock::time_point now);

    // The highest rate of the window under way and of the one before, and when this one began.
    long long m_rate = 0;
    long long m_earlierRate = 0;
    Clock::time_point m_windowStart{};
    // Parts it may yet start without its queue being looked at: it kept up so far.
    uint8_t m_unchecked = 0;
};
