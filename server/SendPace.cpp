// SPDX-License-Identifier: MIT
// CSendPace: the gate in front of each new part.
#include "server/SendPace.h"

namespace {

// What may wait behind the bytes in flight when a new part starts: a quarter of a part. The part
// then waits behind at most that, and what the path holds, before it is on its way.
constexpr size_t kWaitingShare = 4;
// The path's bytes in flight may be this many quarters of its delivery rate times its smallest
// round trip: room to grow past a rate measured at the stream's own pace, and little enough
// that a deep queue in front of a slow link holds no more than a fraction of a round trip.
constexpr long long kInFlightQuarters = 5;
// Parts a viewer that keeps up and whose send queue was found empty is given before the queue is
// looked at again, a look being a good share of what a part costs: a link that slows down all at
// once has at most this many more parts queued than otherwise.
constexpr uint8_t kUnchecked = 3;

} // namespace

long long CSendPace::Learn(long long known, const SendPath& path) {
    if (path.rate <= 0) {
        return known;
    }
    return path.appLimited && path.rate < known ? known : path.rate;
}

bool CSendPace::Fits(long queued, const SendPath& path, long long rate, size_t partBytes) {
    const long slack = static_cast<long>(partBytes / kWaitingShare);
    if (queued <= slack) {
        return true;
    }
    if (path.notSent > slack || rate <= 0 || path.minRttUs <= 0) {
        return false;
    }
    const long long needed = rate * path.minRttUs / 1000000 * kInFlightQuarters / 4;
    return queued - path.notSent <= needed + slack;
}

bool CSendPace::MayStart(SOCKET s, size_t partBytes, bool keptUp, long& queued) {
    if (m_unchecked > 0 && keptUp) {
        --m_unchecked;
        queued = 0;
        return true;
    }
    m_unchecked = 0;
    queued = UnsentBytes(s);
    if (queued <= 0) {
        // All taken: a viewer that has shown it keeps up is spared the next few looks. One that
        // skipped frames gets none: its next part may find the last still queued. An error is
        // left to the send to tell.
        m_unchecked = queued == 0 && keptUp ? kUnchecked : 0;
        return true;
    }
    // A small share of a part queued: no need to ask the system more.
    SendPath path{};
    if (queued > static_cast<long>(partBytes / kWaitingShare)) {
        if (!PathOf(s, path)) {
            return false;
        }
        m_rate = Learn(m_rate, path);
    }
    return Fits(queued, path, m_rate, partBytes);
}
