// SPDX-License-Identifier: MIT
// SendProgress: the send queue looked at, and the send bound kept.
#include "server/Connection.h"

bool SendProgress::Saw(long queued, Clock::time_point now) {
    const bool shrank = queued >= 0 && queued < m_queued;
    if (shrank) {
        m_progress = now;
    }
    m_queued = queued;
    return shrank;
}

bool SendProgress::PastBound(SOCKET s, Clock::time_point now, bool viewer,
                             const ServerClocks& clocks) const {
    const auto idle = Idle(now);
    if (idle < clocks.sendBound) {
        return false;
    }
    return !viewer || idle >= clocks.readerBound ||
           !PeerReads(s, static_cast<long>(clocks.sendBound.count()), kShownReading);
}

bool SendProgress::Stalled(SOCKET s, Clock::time_point now, bool viewer,
                           const ServerClocks& clocks) {
    if (now - m_probed >= clocks.SendProbe()) {
        m_probed = now;
        Saw(UnsentBytes(s), now);
    }
    return PastBound(s, now, viewer, clocks);
}
