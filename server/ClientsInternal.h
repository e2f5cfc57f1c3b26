// SPDX-License-Identifier: MIT
// What CClients' sender loop and callers' stage share: the send bounds and the stall test.
#pragma once

#include <chrono>

#include "platform/net/Clocks.h"
#include "platform/net/Winsock.h"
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

// The send bound, and how often the send queue of a viewer that owes bytes but has no room is
// looked at (Clocks.h).
inline std::chrono::milliseconds SendBound() {
    return platform::GetServerClocks().sendBound;
}
inline std::chrono::milliseconds SendProbe() {
    return platform::GetServerClocks().SendProbe();
}

// What a peer must have taken in all to count as reading: more than the buffers of a program that
// never reads take (a browser's spare connection; Linux starts a receive buffer at 128 KB).
constexpr long long kShownReading = 512 << 10;

// Whether a connection that the system took no byte of since its progress has failed: at the
// send bound; a viewer that has shown it reads and whose peer still answers may take until the
// reader's bound, as a proxy passing the stream on at its own viewer's pace keeps its window shut
// for seconds between reads. The system is asked only once the send bound is past.
template <typename T>
bool PastBound(const T& v, std::chrono::steady_clock::time_point now, bool viewer) {
    const platform::ServerClocks clocks = platform::GetServerClocks();
    const auto idle = now - v.progress;
    if (idle < clocks.sendBound) {
        return false;
    }
    return !viewer || idle >= clocks.readerBound ||
           !PeerReads(v.socket, static_cast<long>(clocks.sendBound.count()), kShownReading);
}

// A connection that the system took no byte of for its bound, and whose send queue did not
// shrink meanwhile, has failed. A queue that was full takes a while to have room again for the
// system to say so, so the queue itself is looked at every probe.
template <typename T>
bool Stalled(T& v, std::chrono::steady_clock::time_point now, bool viewer = false) {
    const platform::ServerClocks clocks = platform::GetServerClocks();
    if (now - v.probed >= clocks.SendProbe()) {
        v.probed = now;
        const long queued = UnsentBytes(v.socket);
        if (queued >= 0 && queued < v.queued) {
            v.progress = now;
        }
        v.queued = queued;
    }
    return PastBound(v, now, viewer);
}
