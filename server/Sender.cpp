// SPDX-License-Identifier: MIT
// CSender: the stream's head and parts, sent at each viewer's pace.
#include "server/Sender.h"

#include <algorithm>
#include <new>

#include "server/Monitor.h"
#include "server/StreamHead.h"

namespace {

const char* const kHead = kStreamHead;
constexpr size_t kHeadBytes = kStreamHeadBytes;

// How soon a viewer waiting for its send queue to drain is looked at again.
constexpr auto kRecheck = std::chrono::milliseconds(10);

} // namespace

CSender::CSender(CMonitor& lock, std::vector<SOCKET>& members, const ServerClocks& clocks)
    : m_lock(lock), m_members(members), m_clocks(clocks), m_nextRecheck(Clock::now()) {}

void CSender::Reserve(size_t all) {
    m_viewers.reserve(all);
    m_waitFor.reserve(all);
}

bool CSender::Admit(SOCKET s, std::unique_ptr<CTlsStream>& tls, uint64_t shown,
                    Clock::time_point now) {
    try {
        m_viewers.push_back(
            Viewer{s, Viewer::Stage::Head, true, nullptr, 0, shown, {}, {}, std::move(tls)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_viewers.back().progress.Restart(now);
    Continue(m_viewers.back(), now);
    return true;
}

void CSender::OfferNewest(const FramePtr& newest, Clock::time_point now) {
    // Every viewer is offered each new frame once; those that wait for their queue to drain
    // are looked at again every kRecheck until they have had the newest.
    if (newest &&
        (newest->Number() != m_offered || m_fresh || (m_draining > 0 && now >= m_nextRecheck))) {
        m_offered = newest->Number();
        m_fresh = false;
        m_draining = 0;
        m_nextRecheck = now + kRecheck;
        for (Viewer& v : m_viewers) {
            Offer(v, newest, now);
        }
    }
}

CSender::Clock::time_point CSender::NextLook() const {
    return m_draining > 0 ? m_nextRecheck : Clock::time_point::max();
}

void CSender::CloseAll() {
    // Each connection's last part has gone to the system whole, or the stop's bound ran out.
    for (Viewer& v : m_viewers) {
        CloseAfterAnswer(v.socket, v.tls.get());
    }
    m_viewers.clear();
}

void CSender::ContinueReady(const std::vector<WSAPOLLFD>& waits, Clock::time_point now) {
    for (size_t i = 0; i < m_waitFor.size(); ++i) {
        if (waits[m_firstWait + i].revents != 0) {
            Continue(m_viewers[m_waitFor[i]], now);
        }
    }
}

void CSender::Continue(Viewer& v, Clock::time_point now) {
    if (v.socket == INVALID_SOCKET || !v.owes) {
        return;
    }
    iovec pieces[3];
    int count = 1;
    size_t total = kHeadBytes;
    if (v.stage == Viewer::Stage::Head) {
        pieces[0] = {const_cast<char*>(kHead), kHeadBytes};
    } else {
        v.part->Pieces(pieces);
        count = 3;
        total = v.part->PartBytes();
    }
    const long n = SendOn(v.socket, v.tls.get(), pieces, count, v.sent);
    if (n == SOCKET_ERROR) {
        Drop(v);
        return;
    }
    if (n > 0) {
        v.sent += static_cast<size_t>(n);
        v.progress.Restart(now);
    }
    if (v.sent < total) {
        // The system had no room for it all: its queue is looked at before each part again.
        v.pace.LookAgain();
        return;
    }
    Delivered(v, now);
}

void CSender::Delivered(Viewer& v, Clock::time_point now) {
    v.owes = false;
    v.sent = 0;
    if (m_current && m_current->Number() > v.shown) {
        // A newer frame waits for it: looked at again soon.
        ++m_draining;
    }
    // Counted as drained until first looked at, so its wait for the queue starts now.
    v.progress.Delivered(now);
    if (v.stage == Viewer::Stage::Head) {
        v.stage = Viewer::Stage::Stream;
        m_fresh = true;
        const CMonitor::Hold hold(m_lock);
        // Room was made when it was taken from the joining.
        m_members.push_back(v.socket);
    }
}

void CSender::Offer(Viewer& v, const FramePtr& newest, Clock::time_point now) {
    if (v.socket == INVALID_SOCKET || v.owes || v.stage != Viewer::Stage::Stream ||
        newest->Number() <= v.shown) {
        return;
    }
    if (!Drained(v, *newest, now)) {
        ++m_draining;
        // Progress is the peer taking bytes: the queue shrinking.
        if (!v.progress.Saw(m_queued, now) && v.progress.PastBound(v.socket, now, true, m_clocks)) {
            Drop(v);
        }
        return;
    }
    v.part = newest;
    v.shown = newest->Number();
    v.owes = true;
    v.sent = 0;
    v.progress.Restart(now);
    Continue(v, now);
}

bool CSender::Drained(Viewer& v, const CFrame& newest, Clock::time_point now) {
    // The part just before this one, taken: it has shown what it can take.
    const bool keptUp = v.part && v.part->Number() + 1 == newest.Number();
    return v.pace.MayStart(v.socket, newest.PartBytes(), keptUp, m_queued, now);
}

void CSender::Drop(Viewer& v) {
    if (v.stage != Viewer::Stage::Head) {
        const CMonitor::Hold hold(m_lock);
        // Before the close: once closed, its number may be taken by the next accept at once.
        const auto member = std::find(m_members.begin(), m_members.end(), v.socket);
        if (member != m_members.end()) {
            m_members.erase(member);
        }
    }
    CloseOrderly(v.socket);
    v.socket = INVALID_SOCKET;
    v.tls.reset();
    v.part.reset();
    m_dropped = true;
}

void CSender::Forget() {
    if (!m_dropped) {
        return;
    }
    m_dropped = false;
    m_viewers.erase(std::remove_if(m_viewers.begin(), m_viewers.end(),
                                   [](const Viewer& v) { return v.socket == INVALID_SOCKET; }),
                    m_viewers.end());
}

CSender::Clock::duration CSender::PrepareWaits(std::vector<WSAPOLLFD>& waits,
                                               Clock::time_point now) {
    for (Viewer& v : m_viewers) {
        if (v.socket != INVALID_SOCKET && v.owes &&
            v.progress.Stalled(v.socket, now, true, m_clocks)) {
            Drop(v);
        }
    }
    Forget();
    m_firstWait = waits.size();
    m_waitFor.clear();
    const auto bound = m_clocks.sendBound;
    const auto probe = m_clocks.SendProbe();
    auto wait = Clock::duration::max();
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        const Viewer& v = m_viewers[i];
        if (!v.owes) {
            continue;
        }
        waits.push_back(WSAPOLLFD{static_cast<int>(v.socket), POLLOUT, 0});
        m_waitFor.push_back(i);
        // One kept past the send bound is looked at again at its next probe.
        const auto left = bound - v.progress.Idle(now);
        wait = std::min({wait, left > Clock::duration::zero() ? left : probe,
                         v.progress.UntilProbe(now, probe)});
    }
    return wait;
}
