// SPDX-License-Identifier: MIT
// CClients::Shard's sender loop: the stream's head and parts, sent at each viewer's pace.
#include "server/Clients.h"

#include <algorithm>
#include <climits>
#include <new>
#include <thread>

#include "server/ClientsInternal.h"
#include "server/StreamHead.h"

namespace {

const char* const kHead = kStreamHead;
constexpr size_t kHeadBytes = kStreamHeadBytes;

// How soon a viewer waiting for its send queue to drain is looked at again.
constexpr auto kRecheck = std::chrono::milliseconds(10);

} // namespace

void CClients::Shard::Send() {
    Rounds rounds;
    rounds.nextRecheck = Clock::now();
    m_waits.push_back(WSAPOLLFD{m_wake.Handle(), POLLIN, 0});
    int timeout = -1;
    for (;;) {
        ContinueReady(WSAPoll(m_waits.data(), m_waits.size(), timeout));
        FramePtr newest;
        bool stopping = false;
        TakeShared(newest, stopping);
        const Clock::time_point now = Clock::now();
        Freeze(rounds, newest, stopping, now);
        // Before the offers, so that viewers admitted now are offered the newest frame at once.
        m_current = newest;
        Attend(now, stopping);
        OfferNewest(rounds, newest, now);
        const size_t held = m_viewers.size() + m_callers.size();
        timeout = PrepareWait(now);
        if (m_viewers.size() + m_callers.size() != held) {
            Lock();
            Recount();
            Unlock();
        }
        if (stopping &&
            ((m_waits.size() == 1 && m_callers.empty()) || now >= rounds.stopDeadline)) {
            break;
        }
        timeout = Sooner(timeout, m_draining > 0 ? rounds.nextRecheck : rounds.stopDeadline, now);
        if (!m_wake.Valid()) {
            // Nothing can wake the wait: it looks for news often instead.
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        }
    }
    CloseEveryone();
}

void CClients::Shard::Freeze(Rounds& rounds, FramePtr& newest, bool stopping,
                             Clock::time_point now) {
    if (stopping && !rounds.frozen) {
        // A frame broadcast before the stop still goes to those ready for it, none after; and
        // no peer holds the stop up for longer than the bound.
        rounds.frozen = true;
        rounds.stopNewest = newest;
        rounds.stopDeadline = now + SendBound();
    }
    if (rounds.frozen) {
        newest = rounds.stopNewest;
    }
}

void CClients::Shard::OfferNewest(Rounds& rounds, const FramePtr& newest, Clock::time_point now) {
    // Every viewer is offered each new frame once; those that wait for their queue to drain
    // are looked at again every kRecheck until they have had the newest.
    if (newest && (newest->Number() != rounds.offered || m_fresh ||
                   (m_draining > 0 && now >= rounds.nextRecheck))) {
        rounds.offered = newest->Number();
        m_fresh = false;
        m_draining = 0;
        rounds.nextRecheck = now + kRecheck;
        for (Viewer& v : m_viewers) {
            Offer(v, newest, now);
        }
    }
}

void CClients::Shard::CloseEveryone() {
    // Each connection's last part has gone to the system whole, or the stop's bound ran out.
    for (Viewer& v : m_viewers) {
        CloseAfterAnswer(v.socket, v.tls.get());
    }
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET) {
            CloseAfterAnswer(c.socket, c.tls.get());
        }
    }
    m_viewers.clear();
    m_callers.clear();
}

void CClients::Shard::ContinueReady(int ready) {
    const Clock::time_point now = Clock::now();
    if (ready > 0) {
        for (size_t i = 1; i < m_waits.size(); ++i) {
            if (m_waits[i].revents == 0) {
                continue;
            }
            if (i < m_callerWaits) {
                Continue(m_viewers[m_waitFor[i - 1]], now);
                continue;
            }
            Caller& c = m_callers[m_waitFor[i - 1]];
            if (c.socket == INVALID_SOCKET) {
                continue;
            }
            if (c.step == Step::Reading) {
                Read(c, now);
            } else if (c.step == Step::Answering) {
                ContinueAnswer(c, now);
            }
        }
        if (m_waits[0].revents != 0) {
            m_wake.Clear();
        }
    } else if (ready == SOCKET_ERROR) {
        // Not one socket can be waited for; the bound is all that is left to keep. A pause
        // keeps this from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int CClients::Shard::Sooner(int timeout, Clock::time_point when, Clock::time_point now) {
    if (when == Clock::time_point::max()) {
        return timeout;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, SendBound().count()));
    return timeout < 0 ? ms : std::min(timeout, ms);
}

void CClients::Shard::TakeShared(FramePtr& newest, bool& stopping) {
    const Hold hold(m_owner);
    newest = m_owner.m_newest;
    stopping = m_owner.m_stopping || m_retired;
    try {
        m_callers.insert(m_callers.end(), std::make_move_iterator(m_joining.begin()),
                         std::make_move_iterator(m_joining.end()));
        m_joining.clear();
        // Every caller may become a viewer this round: admitting one allocates nothing.
        const size_t all = m_viewers.size() + m_callers.size();
        m_viewers.reserve(all);
        m_waits.reserve(all + 1);
        m_waitFor.reserve(all);
        // Every shard's connections may be members: room for them all.
        m_sockets.reserve(m_owner.m_served);
    } catch (const std::bad_alloc&) {
        // Left to join on a later round, when memory may allow it.
    }
}

void CClients::Shard::Continue(Viewer& v, Clock::time_point now) {
    if (v.socket == INVALID_SOCKET || !v.owes) {
        return;
    }
    iovec pieces[3];
    int count = 1;
    size_t total = kHeadBytes;
    if (v.stage == Stage::Head) {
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
        v.progress = now;
        v.probed = now;
        v.queued = LONG_MAX;
    }
    if (v.sent < total) {
        // The system had no room for it all: its queue is looked at before each part again.
        v.pace.LookAgain();
        return;
    }
    Delivered(v, now);
}

void CClients::Shard::Delivered(Viewer& v, Clock::time_point now) {
    v.owes = false;
    v.sent = 0;
    if (m_current && m_current->Number() > v.shown) {
        // A newer frame waits for it: looked at again soon.
        ++m_draining;
    }
    // Counted as drained until first looked at, so its wait for the queue starts now.
    v.queued = LONG_MAX;
    v.progress = now;
    if (v.stage == Stage::Head) {
        v.stage = Stage::Stream;
        m_fresh = true;
        Lock();
        // Room was made when it was taken from m_joining.
        m_sockets.push_back(v.socket);
        Unlock();
    }
}

void CClients::Shard::Offer(Viewer& v, const FramePtr& newest, Clock::time_point now) {
    if (v.socket == INVALID_SOCKET || v.owes || v.stage != Stage::Stream ||
        newest->Number() <= v.shown) {
        return;
    }
    if (!Drained(v, *newest, now)) {
        ++m_draining;
        // Progress is the peer taking bytes: the queue shrinking.
        if (m_queued >= 0 && m_queued < v.queued) {
            v.progress = now;
        } else if (PastBound(v, now, true)) {
            Drop(v);
            return;
        }
        v.queued = m_queued;
        return;
    }
    v.part = newest;
    v.shown = newest->Number();
    v.owes = true;
    v.sent = 0;
    v.progress = now;
    v.probed = now;
    v.queued = LONG_MAX;
    Continue(v, now);
}

bool CClients::Shard::Drained(Viewer& v, const CFrame& newest, Clock::time_point now) {
    // The part just before this one, taken: it has shown what it can take.
    const bool keptUp = v.part && v.part->Number() + 1 == newest.Number();
    return v.pace.MayStart(v.socket, newest.PartBytes(), keptUp, m_queued, now);
}

void CClients::Shard::Drop(Viewer& v) {
    if (v.stage != Stage::Head) {
        Lock();
        // Before the close: once closed, its number may be taken by the next accept at once.
        const auto member = std::find(m_sockets.begin(), m_sockets.end(), v.socket);
        if (member != m_sockets.end()) {
            m_sockets.erase(member);
        }
        Unlock();
    }
    CloseOrderly(v.socket);
    v.socket = INVALID_SOCKET;
    v.tls.reset();
    v.part.reset();
    m_dropped = true;
}

void CClients::Shard::Forget() {
    if (!m_dropped) {
        return;
    }
    m_dropped = false;
    m_viewers.erase(std::remove_if(m_viewers.begin(), m_viewers.end(),
                                   [](const Viewer& v) { return v.socket == INVALID_SOCKET; }),
                    m_viewers.end());
}

void CClients::Shard::Recount() {
    const size_t count = m_viewers.size() + m_callers.size() + m_joining.size();
    m_owner.m_served = m_owner.m_served - m_count + count;
    m_count = count;
}

int CClients::Shard::PrepareWait(Clock::time_point now) {
    for (Viewer& v : m_viewers) {
        if (v.socket != INVALID_SOCKET && v.owes && Stalled(v, now, true)) {
            Drop(v);
        }
    }
    Forget();
    m_waits.resize(1);
    m_waits[0].revents = 0;
    m_waitFor.clear();
    const auto bound = SendBound();
    const auto probe = SendProbe();
    auto wait = Clock::duration::max();
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        const Viewer& v = m_viewers[i];
        if (!v.owes) {
            continue;
        }
        m_waits.push_back(WSAPOLLFD{static_cast<int>(v.socket), POLLOUT, 0});
        m_waitFor.push_back(i);
        // One kept past the send bound is looked at again at its next probe.
        const auto left = bound - (now - v.progress);
        wait = std::min(
            {wait, left > Clock::duration::zero() ? left : probe, probe - (now - v.probed)});
    }
    return PrepareCallerWaits(now, wait, !m_waitFor.empty());
}
