// SPDX-License-Identifier: MIT
// CHandshakes: the handshake thread's wait over every connection under way, and the check for
// plain HTTP on the TLS port.
#include "server/Handshakes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "server/Clients.h"
#include "server/Responses.h"

namespace {

// How often the certificate and key are looked at for a renewal.
constexpr auto kRefresh = std::chrono::seconds(1);

} // namespace

CHandshakes::CHandshakes(CTlsContext& tls, CClients& clients, const ServerClocks& clocks)
    : m_tls(tls), m_clients(clients), m_headWait(clocks.headWait), m_thread([this] { Run(); }) {}

CHandshakes::~CHandshakes() {
    {
        platform::MutexLock lock(m_lock);
        m_stopping = true;
    }
    m_wake.Set();
    m_thread.join();
    for (Pending& p : m_joining) {
        CloseOrderly(p.socket);
    }
}

void CHandshakes::Add(SOCKET s) {
    const Clock::time_point now = Clock::now();
    bool taken = false;
    {
        platform::MutexLock lock(m_lock);
        if (!m_stopping && m_joining.size() + m_underWay < kMost) {
            try {
                m_joining.push_back(Pending{s, nullptr, now, now + m_headWait, false});
                taken = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (taken) {
        m_wake.Set();
    } else {
        CloseOrderly(s);
    }
}

bool CHandshakes::MoveOn(Pending& p, Clock::time_point now) {
    if (!p.looked) {
        unsigned char first = 0;
        const ssize_t n = recv(static_cast<int>(p.socket), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool waiting = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (waiting && now < p.due) {
            return true;
        }
        if (n <= 0) {
            CloseOrderly(p.socket);
            return false;
        }
        // A TLS handshake record begins with 22; anything else is no TLS client, most likely
        // a browser or player given http://.
        if (first != 22) {
            const std::string_view plain = PlainHttpAnswer();
            const iovec answer{const_cast<char*>(plain.data()), plain.size()};
            SendSome(p.socket, &answer, 1, 0);
            CloseOrderly(p.socket);
            return false;
        }
        p.looked = true;
        p.tls = m_tls.Start(p.socket);
        if (!p.tls) {
            CloseOrderly(p.socket);
            return false;
        }
    }
    switch (p.tls->Handshake()) {
    case CTlsStream::Progress::Done:
        m_clients.Add(p.socket, std::move(p.tls));
        return false;
    case CTlsStream::Progress::Failed:
        CloseOrderly(p.socket);
        return false;
    case CTlsStream::Progress::Again:
        break;
    }
    if (now >= p.due) {
        CloseOrderly(p.socket);
        return false;
    }
    return true;
}

void CHandshakes::Run() {
    std::vector<pollfd> waits;
    Clock::time_point refreshed = Clock::now();
    const auto tell = [](const std::string& line) {
        std::fprintf(stderr, "orvelle: %s\n", line.c_str());
    };
    for (;;) {
        {
            platform::MutexLock lock(m_lock);
            if (m_stopping) {
                break;
            }
            try {
                m_pending.insert(m_pending.end(), std::make_move_iterator(m_joining.begin()),
                                 std::make_move_iterator(m_joining.end()));
                m_joining.clear();
            } catch (const std::bad_alloc&) {
                // Taken on a later round.
            }
            m_underWay = m_pending.size();
        }
        Clock::time_point now = Clock::now();
        if (now - refreshed >= kRefresh) {
            refreshed = now;
            m_tls.Refresh(tell);
        }
        // Every connection ready, and those new, are moved on; those whose time is up closed.
        for (size_t i = 0; i < m_pending.size(); ++i) {
            Pending& p = m_pending[i];
            // waits[0] is the wake; waits[i + 1] the poll of connection i, where it was polled
            // (none on the first round, none for those that joined since).
            const bool ready = i + 1 < waits.size() && waits[i + 1].revents != 0;
            if (ready) {
                // Bytes came: a handshake still going is waited for a while longer.
                p.due = ArrivingDue(p.due, p.accepted, now, m_headWait);
            }
            if ((ready || i + 1 >= waits.size() || now >= p.due) && !MoveOn(p, now)) {
                p.socket = INVALID_SOCKET;
            }
        }
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [](const Pending& p) { return p.socket == INVALID_SOCKET; }),
                        m_pending.end());
        waits.assign(1, pollfd{m_wake.Handle(), POLLIN, 0});
        Clock::time_point wake = now + kRefresh;
        for (const Pending& p : m_pending) {
            waits.push_back(pollfd{static_cast<int>(p.socket), POLLIN, 0});
            wake = std::min(wake, p.due);
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (WSAPoll(waits.data(), waits.size(),
                    static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX))) < 0) {
            waits.assign(1, pollfd{m_wake.Handle(), POLLIN, 0});
        }
        if (waits[0].revents != 0) {
            m_wake.Clear();
        }
    }
    for (Pending& p : m_pending) {
        CloseOrderly(p.socket);
    }
    m_pending.clear();
}
