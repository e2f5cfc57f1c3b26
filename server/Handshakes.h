// SPDX-License-Identifier: MIT
// CHandshakes: new connections' TLS handshakes, on a thread of their own, so that a slow or
// costly one holds up no viewer; each connection then joins the client set as any other.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/ThreadSafety.h"
#include "platform/net/Winsock.h"
#include "server/Clocks.h"
#include "server/Tls.h"

class CClients;

class CHandshakes {
public:
    // At most this many handshakes under way; a connection beyond them is closed at once.
    static constexpr size_t kMost = 4096;

    // tls and clients must outlive this object; a handshake is bounded by clocks' head wait.
    CHandshakes(CTlsContext& tls, CClients& clients, const ServerClocks& clocks);
    CHandshakes(const CHandshakes&) = delete;
    CHandshakes& operator=(const CHandshakes&) = delete;
    // Ends the thread and closes the connections still shaking hands.
    ~CHandshakes();

    // Takes over a just-accepted connection. Its handshake is bounded as a request head is (the
    // head wait, longer while bytes arrive, at most five of them); a connection that speaks
    // plain HTTP instead is told to use https, then closed.
    void Add(SOCKET s);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        SOCKET socket;
        std::unique_ptr<CTlsStream> tls;
        Clock::time_point accepted;
        Clock::time_point due;
        // The first byte was looked at: a TLS record, not plain HTTP.
        bool looked;
    };

    void Run();
    // Moves p on; false once it is done with (joined the set or closed).
    bool MoveOn(Pending& p, Clock::time_point now);

    CTlsContext& m_tls;
    CClients& m_clients;
    const std::chrono::milliseconds m_headWait;
    platform::WakeSignal m_wake;
    // Guards m_joining, m_underWay (m_pending's size when last taken) and m_stopping: the accept
    // thread, this one, and the destructor's thread (m_stopping).
    platform::Mutex m_lock;
    std::vector<Pending> m_joining ORVELLE_GUARDED_BY(m_lock);
    size_t m_underWay ORVELLE_GUARDED_BY(m_lock) = 0;
    bool m_stopping ORVELLE_GUARDED_BY(m_lock) = false;
    // This thread's own.
    std::vector<Pending> m_pending;
    // Last: everything above exists before it runs.
    std::thread m_thread;
};
