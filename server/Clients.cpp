// SPDX-License-Identifier: MIT
// CClients: the response head, the parts of the stream sent at each viewer's pace, dropping and
// closing connections.
#include "server/Clients.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "server/StreamHead.h"

namespace {

const char* const kHead = kStreamHead;
constexpr size_t kHeadBytes = kStreamHeadBytes;

const char kPartFormat[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n";
char kEnd[] = "\r\n";

constexpr auto kBound = std::chrono::milliseconds(kSendBoundMs);
// How soon a viewer waiting for its send queue to drain is looked at again.
constexpr auto kRecheck = std::chrono::milliseconds(10);
// A new part may start while at most this share of a part is queued, or while what is queued is
// all on the wire and drains within kDrainMs: on a link slower than the stream, a picture is then
// shown about a part and a quarter's time, and kDrainMs, after it was taken.
constexpr size_t kWaitingShare = 4;
constexpr long long kDrainMs = 100;
// How often the send queue of a viewer that owes bytes but has no room is looked at.
constexpr auto kProbe = std::chrono::milliseconds(250);

} // namespace

CFrame::CFrame(const char* data, int length, uint64_t number)
    : m_number(number), m_jpeg(new char[static_cast<size_t>(length) + 1]),
      m_length(static_cast<size_t>(length)) {
    if (length > 0) {
        std::memcpy(m_jpeg.get(), data, m_length);
    }
    const int headerLength =
        std::snprintf(m_header, sizeof m_header, kPartFormat, static_cast<unsigned>(length));
    m_headerLength = static_cast<size_t>(headerLength);
}

void CFrame::Pieces(iovec (&pieces)[3]) const {
    pieces[0] = {const_cast<char*>(m_header), m_headerLength};
    pieces[1] = {m_jpeg.get(), m_length};
    pieces[2] = {kEnd, 2};
}

CClients::CClients() : m_sender([this] { Send(); }) {}

CClients::~CClients() {
    CloseAll();
}

void CClients::Add(SOCKET s) {
    Lock();
    bool taken = false;
    if (!m_stopping) {
        try {
            const Clock::time_point now = Clock::now();
            m_joining.push_back(
                Viewer{s, Stage::Head, true, nullptr, 0, m_frames, now, now, LONG_MAX});
            taken = true;
        } catch (const std::bad_alloc&) {
            // The set cannot hold it, so nothing would ever close it: closed below.
        }
    }
    Unlock();
    if (taken) {
        m_wake.Set();
    } else {
        CloseOrderly(s);
    }
}

void CClients::Broadcast(const char* data, int length) {
    // A negative length is no frame; formatted as unsigned it would promise gigabytes.
    if (length < 0 || (data == nullptr && length > 0)) {
        return;
    }
    Lock();
    const uint64_t number = m_frames + 1;
    Unlock();
    // The one copy of the frame, made outside the lock; the streaming thread is the only writer
    // of m_frames, so the number stays its own.
    FramePtr frame;
    try {
        frame = std::make_shared<const CFrame>(data, length, number);
    } catch (const std::bad_alloc&) {
        return;
    }
    Lock();
    m_newest = std::move(frame);
    m_frames = number;
    Unlock();
    m_wake.Set();
}

std::shared_ptr<const CFrame> CClients::Newest() {
    Lock();
    FramePtr newest = m_newest;
    Unlock();
    return newest;
}

void CClients::CloseAll() {
    Lock();
    m_stopping = true;
    Unlock();
    m_wake.Set();
    if (m_sender.joinable()) {
        m_sender.join();
    }
}

void CClients::Send() {
    uint64_t offered = 0;
    bool stopping = false;
    bool frozen = false;
    FramePtr stopNewest;
    Clock::time_point nextRecheck = Clock::now();
    Clock::time_point stopDeadline = Clock::time_point::max();
    m_waits.push_back(WSAPOLLFD{m_wake.Handle(), POLLIN, 0});
    int timeout = -1;
    for (;;) {
        ContinueReady(WSAPoll(m_waits.data(), m_waits.size(), timeout));
        FramePtr newest;
        const size_t joined = m_viewers.size();
        TakeShared(newest, stopping);
        Clock::time_point now = Clock::now();
        if (stopping && !frozen) {
            // A frame broadcast before the stop still goes to those ready for it, none after; and
            // no peer holds the stop up for longer than the bound.
            frozen = true;
            stopNewest = newest;
            stopDeadline = now + kBound;
        }
        if (frozen) {
            newest = stopNewest;
        }
        for (size_t i = joined; i < m_viewers.size(); ++i) {
            Continue(m_viewers[i], now);
        }
        // Every viewer is offered each new frame once; those that wait for their queue to drain
        // are looked at again every kRecheck until they have had the newest.
        if (newest &&
            (newest->Number() != offered || m_fresh || (m_draining > 0 && now >= nextRecheck))) {
            offered = newest->Number();
            m_fresh = false;
            m_draining = 0;
            nextRecheck = now + kRecheck;
            for (Viewer& v : m_viewers) {
                Offer(v, newest, now);
            }
        }
        m_current = newest;
        timeout = PrepareWait(now);
        if (stopping && (m_waits.size() == 1 || now >= stopDeadline)) {
            break;
        }
        timeout = Sooner(timeout, m_draining > 0 ? nextRecheck : stopDeadline, now);
        if (!m_wake.Valid()) {
            // Nothing can wake the wait: it looks for news often instead.
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        }
    }
    // Each connection's last part has gone to the system whole, or the stop's bound ran out.
    for (Viewer& v : m_viewers) {
        CloseOrderly(v.socket);
    }
    m_viewers.clear();
    Lock();
    m_sockets.clear();
    Unlock();
}

void CClients::ContinueReady(int ready) {
    const Clock::time_point now = Clock::now();
    if (ready > 0) {
        for (size_t i = 1; i < m_waits.size(); ++i) {
            if (m_waits[i].revents != 0) {
                Continue(m_viewers[m_waitFor[i - 1]], now);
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

int CClients::Sooner(int timeout, Clock::time_point when, Clock::time_point now) {
    if (when == Clock::time_point::max()) {
        return timeout;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, kSendBoundMs));
    return timeout < 0 ? ms : std::min(timeout, ms);
}

void CClients::TakeShared(FramePtr& newest, bool& stopping) {
    Lock();
    newest = m_newest;
    stopping = m_stopping;
    try {
        m_viewers.insert(m_viewers.end(), m_joining.begin(), m_joining.end());
        m_waits.reserve(m_viewers.size() + 1);
        m_waitFor.reserve(m_viewers.size());
        m_sockets.reserve(m_viewers.size());
        m_joining.clear();
    } catch (const std::bad_alloc&) {
        // Left to join on a later round, when memory may allow it.
    }
    Unlock();
}

void CClients::Continue(Viewer& v, Clock::time_point now) {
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
    const long n = SendSome(v.socket, pieces, count, v.sent);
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
        return;
    }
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

void CClients::Offer(Viewer& v, const FramePtr& newest, Clock::time_point now) {
    if (v.socket == INVALID_SOCKET || v.owes || v.stage != Stage::Stream ||
        newest->Number() <= v.shown) {
        return;
    }
    if (!Drained(v, newest->PartBytes())) {
        ++m_draining;
        // Progress is the peer taking bytes: the queue shrinking.
        if (m_queued >= 0 && m_queued < v.queued) {
            v.progress = now;
        } else if (now - v.progress >= kBound) {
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

// A new part would wait behind what is queued and be shown late: it starts once the queue holds
// a small share of a part, or once what is queued is all on the wire and drains within kDrainMs
// at the rate the peer takes data, so a fast link with a long round trip still gets every frame.
bool CClients::Drained(const Viewer& v, size_t partBytes) {
    const long slack = static_cast<long>(partBytes / kWaitingShare);
    m_queued = UnsentBytes(v.socket);
    if (m_queued <= slack) {
        return true;
    }
    const long waiting = NotSentBytes(v.socket);
    const long long rate = DeliveryRate(v.socket);
    return waiting >= 0 && waiting <= slack && rate > 0 &&
           m_queued <= slack + rate * kDrainMs / 1000;
}

void CClients::Drop(Viewer& v) {
    CloseOrderly(v.socket);
    v.socket = INVALID_SOCKET;
    v.part.reset();
    m_dropped = true;
}

void CClients::Forget() {
    if (!m_dropped) {
        return;
    }
    m_dropped = false;
    m_viewers.erase(std::remove_if(m_viewers.begin(), m_viewers.end(),
                                   [](const Viewer& v) { return v.socket == INVALID_SOCKET; }),
                    m_viewers.end());
    Lock();
    // The members now are those kept, in their order; a closed handle's number may be taken by
    // the next accept at once, so the list is made afresh rather than searched.
    m_sockets.clear();
    for (const Viewer& v : m_viewers) {
        if (v.stage != Stage::Head) {
            m_sockets.push_back(v.socket);
        }
    }
    Unlock();
}

int CClients::PrepareWait(Clock::time_point now) {
    // A viewer that the system took no byte of for the bound, and whose send queue did not shrink
    // meanwhile, has failed. A queue that was full takes a while to have room again for the
    // system to say so, so the queue itself is looked at every kProbe.
    for (Viewer& v : m_viewers) {
        if (v.socket == INVALID_SOCKET || !v.owes) {
            continue;
        }
        if (now - v.probed >= kProbe) {
            v.probed = now;
            const long queued = UnsentBytes(v.socket);
            if (queued >= 0 && queued < v.queued) {
                v.progress = now;
            }
            v.queued = queued;
        }
        if (now - v.progress >= kBound) {
            Drop(v);
        }
    }
    Forget();
    m_waits.resize(1);
    m_waits[0].revents = 0;
    m_waitFor.clear();
    auto wait = Clock::duration::max();
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        const Viewer& v = m_viewers[i];
        if (!v.owes) {
            continue;
        }
        m_waits.push_back(WSAPOLLFD{static_cast<int>(v.socket), POLLOUT, 0});
        m_waitFor.push_back(i);
        wait = std::min({wait, kBound - (now - v.progress), kProbe - (now - v.probed)});
    }
    if (m_waitFor.empty()) {
        return -1;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}
