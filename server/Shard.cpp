// SPDX-License-Identifier: MIT
// CShard: the sender thread's loop over its callers and viewers.
#include "server/Shard.h"

#include <algorithm>
#include <climits>
#include <new>

#include "server/Clients.h"

CShard::CShard(CClients& owner)
    : m_owner(owner), m_clocks(owner.m_clocks), m_sender(owner, owner.m_sockets, m_clocks),
      m_callers(m_sender, owner.m_passwords, owner.m_delays, owner.m_logins.get(), m_wake,
                m_clocks),
      m_thread([this] { Run(); }) {}

CShard::~CShard() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CShard::Run() {
    Rounds rounds;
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
        m_sender.SetCurrent(newest);
        m_callers.Attend(now, stopping);
        m_sender.OfferNewest(newest, now);
        const size_t held = Held();
        timeout = PrepareWait(now);
        if (Held() != held) {
            const CMonitor::Hold hold(m_owner);
            Recount();
        }
        if (stopping &&
            ((m_waits.size() == 1 && m_callers.Count() == 0) || now >= rounds.stopDeadline)) {
            break;
        }
        const Clock::time_point look = m_sender.NextLook();
        timeout =
            Sooner(timeout, look != Clock::time_point::max() ? look : rounds.stopDeadline, now);
        if (!m_wake.Valid()) {
            // Nothing can wake the wait: it looks for news often instead.
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        }
    }
    m_sender.CloseAll();
    m_callers.CloseAll();
}

void CShard::Freeze(Rounds& rounds, FramePtr& newest, bool stopping, Clock::time_point now) const {
    if (stopping && !rounds.frozen) {
        // A frame broadcast before the stop still goes to those ready for it, none after; and
        // no peer holds the stop up for longer than the bound.
        rounds.frozen = true;
        rounds.stopNewest = newest;
        rounds.stopDeadline = now + m_clocks.sendBound;
    }
    if (rounds.frozen) {
        newest = rounds.stopNewest;
    }
}

void CShard::ContinueReady(int ready) {
    const Clock::time_point now = Clock::now();
    if (ready > 0) {
        // The viewers first: a caller that becomes one meanwhile has no entry among theirs.
        m_sender.ContinueReady(m_waits, now);
        m_callers.ContinueReady(m_waits, now);
        if (m_waits[0].revents != 0) {
            m_wake.Clear();
        }
    } else if (ready == SOCKET_ERROR) {
        // Not one socket can be waited for; the bound is all that is left to keep. A pause
        // keeps this from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int CShard::Sooner(int timeout, Clock::time_point when, Clock::time_point now) const {
    if (when == Clock::time_point::max()) {
        return timeout;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, m_clocks.sendBound.count()));
    return timeout < 0 ? ms : std::min(timeout, ms);
}

void CShard::TakeShared(FramePtr& newest, bool& stopping) {
    const CMonitor::Hold hold(m_owner);
    newest = m_owner.m_newest;
    stopping = m_owner.m_stopping || m_retired;
    try {
        m_callers.Take(m_joining);
        // Every caller may become a viewer this round: admitting one allocates nothing.
        const size_t all = Held();
        m_sender.Reserve(all);
        m_waits.reserve(all + 1);
        // Every shard's connections may be members: room for them all.
        m_owner.m_sockets.reserve(m_owner.m_served);
    } catch (const std::bad_alloc&) {
        // Left to join on a later round, when memory may allow it.
    }
}

void CShard::Recount() {
    const size_t count = Held() + m_joining.size();
    m_owner.m_served = m_owner.m_served - m_count + count;
    m_count = count;
}

int CShard::PrepareWait(Clock::time_point now) {
    m_waits.resize(1);
    m_waits[0].revents = 0;
    const Clock::duration viewers = m_sender.PrepareWaits(m_waits, now);
    const Clock::duration wait = std::min(viewers, m_callers.PrepareWaits(m_waits, now));
    if (wait == Clock::duration::max()) {
        return -1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}
