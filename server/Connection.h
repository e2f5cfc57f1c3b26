// SPDX-License-Identifier: MIT
// What every connection of the client set has, whichever stage it is in: the way its bytes go
// (TLS or straight), its orderly close, and its send progress against the send bound.
#pragma once

#include <chrono>
#include <climits>

#include "platform/net/Winsock.h"
#include "server/Clocks.h"
#include "server/Tls.h"

// A connection's bytes go through its TLS session when it has one, else straight to the socket.
inline long SendOn(SOCKET s, CTlsStream* tls, const iovec* pieces, int count, size_t skip) {
    return tls != nullptr ? tls->Send(pieces, count, skip) : SendSome(s, pieces, count, skip);
}
inline long ReceiveOn(SOCKET s, CTlsStream* tls, char* buffer, size_t length) {
    return tls != nullptr ? tls->Receive(buffer, length) : ReceiveSome(s, buffer, length);
}
// The orderly close once an answer is whole: a TLS peer is told first that nothing was cut.
inline void CloseAfterAnswer(SOCKET s, CTlsStream* tls) {
    if (tls != nullptr) {
        tls->Shutdown();
    }
    CloseOrderly(s);
}

// How far the peer of a connection that owes bytes has come: the last time the system took bytes
// of it or its send queue shrank, and when and at what size that queue was last looked at.
class SendProgress {
public:
    using Clock = std::chrono::steady_clock;

    // What a peer must have taken in all to count as reading: more than the buffers of a program
    // that never reads take (a browser's spare connection; Linux starts a receive buffer at
    // 128 KB).
    static constexpr long long kShownReading = 512 << 10;

    // The system took bytes now, or a send begins: the bound counts from now, the queue unknown.
    void Restart(Clock::time_point now) {
        m_progress = m_probed = now;
        m_queued = kUnknown;
    }
    // All of it went to the system: the bound counts from now, and the queue counts as drained
    // until it is next looked at.
    void Delivered(Clock::time_point now) {
        m_progress = now;
        m_queued = kUnknown;
    }
    // The send queue was found to hold queued bytes (-1: unknown): a queue that shrank is progress,
    // which it returns.
    bool Saw(long queued, Clock::time_point now);

    // Whether the connection has failed: the system took no byte of it since its progress for the
    // send bound; a viewer that has shown it reads and whose peer still answers may take until
    // the reader's bound, as a proxy passing the stream on at its own viewer's pace keeps its
    // window shut for seconds between reads. The system is asked only once the send bound is past.
    bool PastBound(SOCKET s, Clock::time_point now, bool viewer, const ServerClocks& clocks) const;
    // The same, with the send queue looked at first when a probe is due: a queue that was full
    // takes a while to have room again for the system to say so.
    bool Stalled(SOCKET s, Clock::time_point now, bool viewer, const ServerClocks& clocks);

    // Since the last progress, and until the next probe is due.
    Clock::duration Idle(Clock::time_point now) const { return now - m_progress; }
    Clock::duration UntilProbe(Clock::time_point now, Clock::duration probe) const {
        return probe - (now - m_probed);
    }

private:
    static constexpr long kUnknown = LONG_MAX;

    Clock::time_point m_progress{};
    Clock::time_point m_probed{};
    // The whole send queue when last looked at; kUnknown before that.
    long m_queued = kUnknown;
};
