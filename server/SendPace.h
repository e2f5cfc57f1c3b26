// SPDX-License-Identifier: MIT
// CSendPace: whether a viewer's connection has room for a new part, so that every picture it is
// shown is as fresh as its link allows and its link is kept as full as the stream fills it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/Winsock.h"

class CSendPace {
public:
    // Whether a new part of partBytes may start on s now. keptUp: the viewer took the part of the
    // frame just before this one. queued is set to the connection's whole send queue (0 when it
    // was not looked at), the drop bound's measure of progress.
    bool MayStart(SOCKET s, size_t partBytes, bool keptUp, long& queued);
    // The system could not take a part whole at once: the queue is looked at before the next.
    void LookAgain() { m_unchecked = 0; }

    // The delivery rate the budget counts on, in bytes a second, from one more measurement: a
    // rate measured while the sender had nothing more to send only ever raises it, so that
    // holding back never makes it hold back more.
    static long long Learn(long long known, const SendPath& path);
    // Whether what is queued leaves room for a new part: the backlog not yet on the wire within
    // a share of a part, and what is in flight within what the path needs to stay full.
    static bool Fits(long queued, const SendPath& path, long long rate, size_t partBytes);

private:
    long long m_rate = 0;
    // Parts it may yet start without its queue being looked at: it kept up so far.
    uint8_t m_unchecked = 0;
};
