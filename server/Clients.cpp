// SPDX-License-Identifier: MIT
// CClients: the response head, the parts of the stream, dropping and closing connections.
#include "server/Clients.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "server/StreamHead.h"

namespace {

const char* const kHead = kStreamHead;
constexpr size_t kHeadBytes = kStreamHeadBytes;

const char kPartFormat[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n";
char kEnd[] = "\r\n";

// One buffer for the whole program: there is only ever one client set, and it formats here
// only under its lock. The longest header, with a ten-digit length, takes 70 bytes and its NUL.
char partHeader[72];

// How often the connections' unsent bytes are looked at: a viewer falls at most this much
// further behind than the bound before it is seen, and the sends stay one call per part.
constexpr auto kCheckEvery = std::chrono::milliseconds(100);
constexpr auto kBound = std::chrono::milliseconds(kSendBoundMs);

void Drop(SOCKET s) {
    shutdown(static_cast<int>(s), SD_BOTH);
    closesocket(s);
}

// A viewer let go for being behind: a zero linger time makes the close a reset, which throws its
// unsent parts away, so it is not shown seconds of stale video on the way out.
void Reset(SOCKET s) {
    linger hard{1, 0};
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace

CClients::CClients() = default;

CClients::~CClients() {
    CloseAll();
}

void CClients::Add(SOCKET s) {
    Lock();
    if (SendAll(s, kHead, kHeadBytes) == SOCKET_ERROR) {
        Drop(s);
    } else {
        try {
            m_sockets.push_back(s);
            // Room for every connection to be owed a part, so that no broadcast allocates.
            m_owed.reserve(m_sockets.capacity());
            m_waiting.reserve(m_sockets.capacity());
        } catch (const std::bad_alloc&) {
            // The set cannot hold it, so nothing would ever close it: close it now.
            if (!m_sockets.empty() && m_sockets.back() == s) {
                m_sockets.pop_back();
            }
            Drop(s);
        }
    }
    Unlock();
}

// Every connection is first given what it takes at once, in joining order; those that could not
// take the whole part are then waited for together, so any number of stuck viewers cost the
// others one wait of at most the bound, not one each.
void CClients::Broadcast(const char* data, int length) {
    // A negative length is no frame; formatted as unsigned it would promise gigabytes.
    if (length < 0 || (data == nullptr && length > 0)) {
        return;
    }
    Lock();
    const Part part = FormatPart(data, length);
    const Clock::time_point now = Clock::now();
    // A viewer holding more unsent bytes than the stream carried over the bound (and its head) is
    // further behind than the bound: it would be shown stale video, then fill its buffer and stall
    // everyone. It is dropped here, between two parts.
    const bool check = now - m_lastCheck >= kCheckEvery;
    const uint64_t limit = m_rate.Since(now, kSendBoundMs) + kHeadBytes;
    if (check) {
        m_lastCheck = now;
    }

    m_owed.clear();
    m_waiting.clear();
    for (size_t place = 0; place < m_sockets.size(); ++place) {
        const SOCKET s = m_sockets[place];
        size_t sent = 0;
        if (check && Behind(s, 0, limit)) {
            Reset(s);
            DropAt(place);
        } else if (SendPart(s, part, sent) == SOCKET_ERROR) {
            DropAt(place);
        } else if (sent < part.size) {
            m_owed.push_back(Owed{place, sent, now});
            m_waiting.push_back(WSAPOLLFD{static_cast<int>(s), POLLOUT, 0});
        }
    }
    WaitForOwed(part);
    m_rate.Add(now, part.size);

    if (m_dropped) {
        // The others keep their joining order.
        m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), INVALID_SOCKET),
                        m_sockets.end());
        m_dropped = false;
    }
    Unlock();
}

int CClients::SendPart(SOCKET s, const Part& part, size_t& sent) {
    const long n = SendSome(s, part.pieces, 3, sent);
    if (n == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    sent += static_cast<size_t>(n);
    return 0;
}

void CClients::CloseAll() {
    Lock();
    while (!m_sockets.empty()) {
        const SOCKET s = m_sockets.front();
        m_sockets.erase(m_sockets.begin());
        Drop(s);
    }
    Unlock();
}

CClients::Part CClients::FormatPart(const char* data, int length) {
    const int headerLength =
        std::snprintf(partHeader, sizeof partHeader, kPartFormat, static_cast<unsigned>(length));
    Part part{};
    part.pieces[0] = {partHeader, static_cast<size_t>(headerLength)};
    part.pieces[1] = {const_cast<char*>(data), static_cast<size_t>(length)};
    part.pieces[2] = {kEnd, 2};
    part.size = static_cast<size_t>(headerLength) + static_cast<size_t>(length) + 2;
    return part;
}

bool CClients::Behind(SOCKET s, size_t owed, uint64_t limit) {
    const long unsent = UnsentBytes(s);
    return unsent >= 0 && static_cast<uint64_t>(unsent) + owed > limit;
}

void CClients::WaitForOwed(const Part& part) {
    while (!m_owed.empty()) {
        Clock::time_point now = Clock::now();
        // A connection that took nothing for the bound has failed.
        auto wait = kBound;
        for (size_t i = m_owed.size(); i-- > 0;) {
            const auto idle = now - m_owed[i].progress;
            if (idle >= kBound) {
                DropAt(m_owed[i].place);
                Forget(i);
            } else {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(kBound - idle));
            }
        }
        if (m_owed.empty()) {
            break;
        }
        const int ready =
            WSAPoll(m_waiting.data(), m_waiting.size(), static_cast<int>(wait.count()));
        if (ready == SOCKET_ERROR) {
            // Nothing more can be waited for: those still owed are failed sends.
            while (!m_owed.empty()) {
                DropAt(m_owed.back().place);
                Forget(m_owed.size() - 1);
            }
            break;
        }
        if (ready <= 0) {
            continue;
        }
        now = Clock::now();
        // The earlier parts of the bound up to now, and this one: while the wait goes on, the
        // window leaves older parts behind, so a viewer that still holds parts older than the
        // bound is let go instead of holding up everyone. Taking this one part slowly is not
        // being behind: that is the bound on progress.
        const uint64_t limit = m_rate.Since(now, kSendBoundMs) + part.size + kHeadBytes;
        for (size_t i = m_owed.size(); i-- > 0;) {
            if (m_waiting[i].revents == 0) {
                continue;
            }
            m_waiting[i].revents = 0;
            Owed& owed = m_owed[i];
            const SOCKET s = m_sockets[owed.place];
            const size_t before = owed.sent;
            if (SendPart(s, part, owed.sent) == SOCKET_ERROR) {
                DropAt(owed.place);
                Forget(i);
            } else if (owed.sent < part.size && Behind(s, part.size - owed.sent, limit)) {
                Reset(s);
                DropAt(owed.place);
                Forget(i);
            } else if (owed.sent == part.size) {
                Forget(i);
            } else if (owed.sent > before) {
                owed.progress = now;
            }
        }
    }
}

void CClients::DropAt(size_t place) {
    Drop(m_sockets[place]);
    m_sockets[place] = INVALID_SOCKET;
    m_dropped = true;
}

// Order among the owed does not matter: each knows its place in m_sockets.
void CClients::Forget(size_t owed) {
    m_owed[owed] = m_owed.back();
    m_owed.pop_back();
    m_waiting[owed] = m_waiting.back();
    m_waiting.pop_back();
}
