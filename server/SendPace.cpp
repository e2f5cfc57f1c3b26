// SPDX-License-Identifier: MIT
// CSendPace: the gate in front of each new part.
#include "server/SendPace.h"

#include <algorithm>

namespace {

// What may wait behind the bytes in flight when a new part starts: a quarter of a part. The part
// then waits behind at most that, and what the path holds, before it is on its way.
constexpr size_t kWaitingShare = 4;
// The path's bytes in flight may be this many quarters of its delivery rate times its smallest
// round trip. While the path carries what it is given, twice: nothing waits in a queue, and the
// rate was measured at the stream's pace, so the path may need more to carry it all on a long
// round trip. Once bytes wait in a queue in front of a slower link (its round trips grow, or the
// viewer skips frames while the system sends all it may), a quarter more: that queue then holds
// no more than a fraction of a round trip.
constexpr long long kFreeQuarters = 8;
constexpr long long kQueuingQuarters = 5;
// Round trips longer than the smallest by a quarter and this much are taken for a queue.
constexpr long kQueueUs = 10000;
// How long a measured rate is counted on at most (two windows): long enough to span several
// round trips of a far link, short enough that a link that slows down is soon believed.
constexpr auto kRateWindow = std::chrono::seconds(1);
constexpr long kRateWindowRoundTrips = 8;
// Parts a viewer that keeps up and whose send queue was found empty is given before the queue is
// looked at again, a look being a good share of what a part costs: a link that slows down all at
// once has at most this many more parts queued than otherwise.
constexpr uint8_t kUnchecked = 3;

} // namespace

void CSendPace::Learn(const SendPath& path, Clock::time_point now) {
    const auto window = std::max<Clock::duration>(
        kRateWindow, std::chrono::microseconds(path.minRttUs * kRateWindowRoundTrips));
    if (now - m_windowStart >= window) {
        m_earlierRate = m_rate;
        m_rate = 0;
        m_windowStart = now;
    }
    m_rate = std::max(m_rate, path.rate);
}

bool CSendPace::Fits(long queued, const SendPath& path, long long rate, size_t partBytes,
                     bool keptUp) {
    const long slack = static_cast<long>(partBytes / kWaitingShare);
    if (queued <= slack) {
        return true;
    }
    if (path.notSent > slack || rate <= 0 || path.minRttUs <= 0) {
        return false;
    }
    const bool queuing =
        path.rttUs > path.minRttUs + path.minRttUs / 4 + kQueueUs || (!keptUp && !path.appLimited);
    // Behind a queue, the link in front of it is busy: its latest rate is the link's, whatever
    // the highest seen lately.
    const long long pathRate = queuing && path.rate > 0 ? path.rate : rate;
    const long long quarters = queuing ? kQueuingQuarters : kFreeQuarters;
    const long long needed = pathRate * path.minRttUs / 1000000 * quarters / 4;
    return queued <= needed + slack;
}

bool CSendPace::MayStart(SOCKET s, size_t partBytes, bool keptUp, long& queued,
                         Clock::time_point now) {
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
        Learn(path, now);
    }
    return Fits(queued, path, std::max(m_rate, m_earlierRate), partBytes, keptUp);
}
