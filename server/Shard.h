// SPDX-License-Identifier: MIT
// CShard: one sender thread of the client set and the connections it serves: its loop waits on
// them all and moves on the callers' stage (CCallers) and the sender (CSender) in turn. Private to
// the client set.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/base/ThreadSafety.h"
#include "platform/net/Winsock.h"
#include "server/Callers.h"
#include "server/Clients.h"
#include "server/Frame.h"
#include "server/Sender.h"

class CShard {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the thread; owner's shared state is taken under its lock.
    explicit CShard(CClients& owner);
    CShard(const CShard&) = delete;
    CShard& operator=(const CShard&) = delete;
    // Joins the thread; the stop must have been set.
    ~CShard();

    // The owner calls the next three under its own lock, which the analysis cannot tell is
    // m_owner: they are left unchecked.
    // Under the owner's lock: takes a new connection.
    void Join(Caller&& c) ORVELLE_NO_THREAD_SAFETY_ANALYSIS {
        m_joining.push_back(std::move(c));
        ++m_count;
    }
    // Under the owner's lock.
    size_t Count() const ORVELLE_NO_THREAD_SAFETY_ANALYSIS { return m_count; }
    // Under the owner's lock: the sender ends, as at the stop; it must serve nobody.
    void Retire() ORVELLE_NO_THREAD_SAFETY_ANALYSIS { m_retired = true; }
    void Wake() { m_wake.Set(); }

private:
    // What the loop carries from the stop on: the frame the stop found and the time the stop
    // waits until.
    struct Rounds {
        bool frozen = false;
        FramePtr stopNewest;
        Clock::time_point stopDeadline = Clock::time_point::max();
    };

    // The thread: waits on the connections that owe bytes or are read and on m_wake, continues
    // each, and offers the newest frame to the viewers ready for one.
    void Run();
    // At the stop's first round, keeps the newest frame and sets the stop's deadline; from
    // then on, newest is that frame.
    void Freeze(Rounds& rounds, FramePtr& newest, bool stopping, Clock::time_point now) const;
    // Continues the connections that the wait found ready; ready is the wait's result.
    void ContinueReady(int ready);
    // The wait's time-out in ms, shortened to end by when at the latest (unless that is max).
    int Sooner(int timeout, Clock::time_point when, Clock::time_point now) const;
    // Takes new connections, the newest frame and the stop from the other threads.
    void TakeShared(FramePtr& newest, bool& stopping);
    // Under the owner's lock: m_count made the connections it holds now.
    void Recount() ORVELLE_REQUIRES(m_owner);
    // The wait's entries: m_wake, then the viewers', then the callers'; the time-out in ms (-1 for
    // none) is the nearest bound.
    int PrepareWait(Clock::time_point now);
    size_t Held() const { return m_sender.Count() + m_callers.Count(); }

    CClients& m_owner;
    const ServerClocks& m_clocks;
    // Set by Add, Broadcast and CloseAll to wake the wait, and by the login checks as each is
    // done; created before the thread.
    platform::WakeSignal m_wake;

    // Guarded by the owner's lock: m_joining, appended by Add (on the accept thread, or with TLS
    // the handshake thread) and taken by this thread; m_count, the connections joining or served,
    // less those gone; m_retired, set by RetireIdle.
    std::vector<Caller> m_joining ORVELLE_GUARDED_BY(m_owner);
    size_t m_count ORVELLE_GUARDED_BY(m_owner) = 0;
    bool m_retired ORVELLE_GUARDED_BY(m_owner) = false;

    // This thread's own.
    std::vector<WSAPOLLFD> m_waits;
    CSender m_sender;
    CCallers m_callers;
    // Last: everything above exists before it runs. Joined by the destructor.
    std::thread m_thread;
};
