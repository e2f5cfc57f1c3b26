// SPDX-License-Identifier: MIT
// CSender: the viewers of the stream that one sender thread serves, in their joining order: the
// stream's head, then the newest frame each time a viewer's link has room for a whole part.
// Private to the client set; only its shards use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Connection.h"
#include "server/Frame.h"
#include "server/Monitor.h"
#include "server/SendPace.h"
#include "server/Tls.h"

// One connection admitted to the stream, the sender thread's alone. At most one part in flight.
struct Viewer {
    // What it is being sent.
    enum class Stage : uint8_t { Head, Stream };

    SOCKET socket;
    Stage stage;
    // Bytes of what is in flight (the head, or part) still owed.
    bool owes;
    // The part in flight, or the last one sent; null while the head is.
    FramePtr part;
    size_t sent;
    // The number of the last frame it was given, or of the newest when it joined.
    uint64_t shown;
    SendProgress progress;
    // When its link has room for the next part.
    CSendPace pace;
    // Its TLS session, or null for plain HTTP.
    std::unique_ptr<CTlsStream> tls;
};

class CSender {
public:
    using Clock = std::chrono::steady_clock;

    // members: the client set's list of those whose whole head went out, guarded by lock; all
    // three outlive the sender.
    CSender(CMonitor& lock, std::vector<SOCKET>& members, const ServerClocks& clocks);
    CSender(const CSender&) = delete;
    CSender& operator=(const CSender&) = delete;

    size_t Count() const { return m_viewers.size(); }
    // Room for all viewers, so that admitting one allocates nothing; throws bad_alloc.
    void Reserve(size_t all);
    // The newest frame the sender has seen this round: a viewer that joins is offered it at once.
    void SetCurrent(FramePtr newest) { m_current = std::move(newest); }
    const FramePtr& Current() const { return m_current; }

    // Takes a connection whose answer is the stream (tls moved from), and starts its head; shown
    // is the number of the newest frame at its accept. False when it could not be taken.
    bool Admit(SOCKET s, std::unique_ptr<CTlsStream>& tls, uint64_t shown, Clock::time_point now);
    // Offers newest to every viewer when it is new, when a head went out, or when viewers that
    // wait for their queue to drain are due to be looked at again.
    void OfferNewest(const FramePtr& newest, Clock::time_point now);
    // When viewers that wait for their queue to drain are to be looked at again; max when none.
    Clock::time_point NextLook() const;

    // Drops the viewers past the send bound and forgets the dropped; then adds an entry to waits
    // for every viewer that owes bytes, and returns the nearest of their bounds (max for none).
    Clock::duration PrepareWaits(std::vector<WSAPOLLFD>& waits, Clock::time_point now);
    // Continues the viewers whose entries the wait found ready.
    void ContinueReady(const std::vector<WSAPOLLFD>& waits, Clock::time_point now);
    // The sender's end: every viewer closed in joining order, and forgotten.
    void CloseAll();

private:
    // Sends what the system takes now of what v owes.
    void Continue(Viewer& v, Clock::time_point now);
    // v's head or part is with the system whole: after a head, v is a member of the stream.
    void Delivered(Viewer& v, Clock::time_point now);
    // Starts the newest frame for v if it has not had it and its link has room for it; drops
    // v if it waited for that for the bound without its send queue shrinking.
    void Offer(Viewer& v, const FramePtr& newest, Clock::time_point now);
    // Whether v's link has room for newest's part now (CSendPace); leaves the send queue's
    // size in m_queued.
    bool Drained(Viewer& v, const CFrame& newest, Clock::time_point now);
    void Drop(Viewer& v);
    // Removes the dropped viewers, keeping the others' order.
    void Forget();

    // The client set's lock and the members it guards.
    CMonitor& m_lock;
    std::vector<SOCKET>& m_members ORVELLE_GUARDED_BY(m_lock);
    const ServerClocks& m_clocks;

    // In the order they were admitted, which is the order each frame is offered in.
    std::vector<Viewer> m_viewers;
    // Where the viewers' entries begin in the wait, and whose each is.
    size_t m_firstWait = 0;
    std::vector<size_t> m_waitFor;
    bool m_dropped = false;
    // Set when a head went out whole: that viewer is offered the newest frame at once.
    bool m_fresh = false;
    // The newest frame the sender has seen, and how many viewers wait to be given it once their
    // send queue has drained.
    FramePtr m_current;
    size_t m_draining = 0;
    long m_queued = 0;
    // The number of the frame last offered, and when the drained are next looked at.
    uint64_t m_offered = 0;
    Clock::time_point m_nextRecheck;
};
