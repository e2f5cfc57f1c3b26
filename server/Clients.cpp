// SPDX-License-Identifier: MIT
// CClients: the request read, the response head, the parts of the stream sent at each viewer's
// pace, single answers, dropping and closing connections.
#include "server/Clients.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "server/Admission.h"
#include "server/LoginChecks.h"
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
// Parts a viewer whose send queue was found empty is given before the queue is looked at again:
// a link that slows down all at once has at most this many more parts queued than otherwise.
constexpr uint8_t kUnchecked = 3;
constexpr auto kHeadWait = std::chrono::milliseconds(kHeadWaitMs);
constexpr auto kFirstFrameWait = std::chrono::milliseconds(kFirstFrameWaitMs);
// How long a head waits for its login check, all workers busy; then the connection is closed.
constexpr auto kCheckBound = std::chrono::seconds(10);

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

CClients::CClients(const CPasswords* passwords, size_t shardViewers)
    : m_passwords(passwords), m_shardViewers(std::max<size_t>(shardViewers, 1)),
      m_maxShards(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, kMaxShards)) {
    m_shards.push_back(std::make_unique<Shard>(*this));
}

CClients::~CClients() {
    CloseAll();
}

CClients::Shard::Shard(CClients& owner)
    : m_owner(owner), m_passwords(owner.m_passwords), m_delays(owner.m_delays),
      m_sockets(owner.m_sockets),
      m_logins(m_passwords != nullptr
                   ? std::make_unique<CLoginChecks>(*m_passwords, m_delays, m_wake)
                   : nullptr),
      m_sender([this] { Send(); }) {}

CClients::Shard::~Shard() {
    if (m_sender.joinable()) {
        m_sender.join();
    }
}

CClients::Shard* CClients::ShardForNext() {
    Shard* fewest = m_shards.front().get();
    for (const auto& shard : m_shards) {
        if (shard->Count() < fewest->Count()) {
            fewest = shard.get();
        }
    }
    if (fewest->Count() < m_shardViewers || m_shards.size() >= m_maxShards) {
        return fewest;
    }
    try {
        m_shards.push_back(std::make_unique<Shard>(*this));
        return m_shards.back().get();
    } catch (const std::exception&) {
        // No thread or memory for another: the others take the connection.
        return fewest;
    }
}

void CClients::Add(SOCKET s) {
    // Made here, not on the sender: its head's room is the only large thing a connection has,
    // and only while it is read.
    Caller c{};
    try {
        c.request = std::make_unique<CRequest>();
    } catch (const std::bad_alloc&) {
    }
    const Clock::time_point now = Clock::now();
    c.socket = s;
    c.step = Step::Reading;
    c.fresh = true;
    c.due = now + kHeadWait;
    c.progress = c.probed = now;
    c.queued = LONG_MAX;
    Lock();
    bool taken = false;
    if (!m_stopping && c.request) {
        try {
            c.shown = m_frames;
            Shard* shard = ShardForNext();
            shard->Join(std::move(c));
            ++m_served;
            taken = true;
            // Under the lock: the stop may end the shard as soon as it is let go.
            shard->Wake();
        } catch (const std::bad_alloc&) {
            // The set cannot hold it, so nothing would ever close it: closed below.
        }
    }
    Unlock();
    if (!taken) {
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
    for (const auto& shard : m_shards) {
        shard->Wake();
    }
    Unlock();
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
    std::vector<std::unique_ptr<Shard>> shards = std::move(m_shards);
    m_shards.clear();
    Unlock();
    for (const auto& shard : shards) {
        shard->Wake();
    }
    // Each shard closes its own connections, all shards at once; each is joined here.
    shards.clear();
    Lock();
    m_sockets.clear();
    Unlock();
}

void CClients::Shard::Send() {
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
        // Before the offers, so that viewers admitted now are offered the newest frame at once.
        m_current = newest;
        Attend(now, stopping);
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
        const size_t held = m_viewers.size() + m_callers.size();
        timeout = PrepareWait(now);
        if (m_viewers.size() + m_callers.size() != held) {
            Lock();
            Recount();
            Unlock();
        }
        if (stopping && ((m_waits.size() == 1 && m_callers.empty()) || now >= stopDeadline)) {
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
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET) {
            CloseOrderly(c.socket);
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
    const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, kSendBoundMs));
    return timeout < 0 ? ms : std::min(timeout, ms);
}

void CClients::Shard::TakeShared(FramePtr& newest, bool& stopping) {
    Lock();
    newest = m_owner.m_newest;
    stopping = m_owner.m_stopping;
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
    Unlock();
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
        // The system had no room for it all: its queue is looked at before each part again.
        v.unchecked = 0;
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

void CClients::Shard::Offer(Viewer& v, const FramePtr& newest, Clock::time_point now) {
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
bool CClients::Shard::Drained(Viewer& v, size_t partBytes) {
    const long slack = static_cast<long>(partBytes / kWaitingShare);
    if (v.unchecked > 0) {
        --v.unchecked;
        m_queued = 0;
        return true;
    }
    m_queued = UnsentBytes(v.socket);
    if (m_queued == 0) {
        // Every byte it was sent has been taken: a viewer that keeps up like this is given the
        // next few parts without asking the system again, a syscall each being a good share of
        // what a part costs. A part the system cannot take whole ends that.
        v.unchecked = kUnchecked;
        return true;
    }
    if (m_queued <= slack) {
        return true;
    }
    const long waiting = NotSentBytes(v.socket);
    const long long rate = DeliveryRate(v.socket);
    return waiting >= 0 && waiting <= slack && rate > 0 &&
           m_queued <= slack + rate * kDrainMs / 1000;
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

// A connection that the system took no byte of for the bound, and whose send queue did not
// shrink meanwhile, has failed. A queue that was full takes a while to have room again for the
// system to say so, so the queue itself is looked at every kProbe.
namespace {

template <typename T> bool Stalled(T& v, std::chrono::steady_clock::time_point now) {
    if (now - v.probed >= kProbe) {
        v.probed = now;
        const long queued = UnsentBytes(v.socket);
        if (queued >= 0 && queued < v.queued) {
            v.progress = now;
        }
        v.queued = queued;
    }
    return now - v.progress >= kBound;
}

} // namespace

int CClients::Shard::PrepareWait(Clock::time_point now) {
    for (Viewer& v : m_viewers) {
        if (v.socket != INVALID_SOCKET && v.owes && Stalled(v, now)) {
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
    return PrepareCallerWaits(now, wait, !m_waitFor.empty());
}

int CClients::Shard::PrepareCallerWaits(Clock::time_point now, Clock::duration wait, bool timed) {
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET && c.step == Step::Answering && Stalled(c, now)) {
            DropCaller(c);
        }
    }
    if (m_calledOff) {
        m_calledOff = false;
        m_callers.erase(std::remove_if(m_callers.begin(), m_callers.end(),
                                       [](const Caller& c) { return c.socket == INVALID_SOCKET; }),
                        m_callers.end());
    }
    m_callerWaits = m_waits.size();
    for (size_t i = 0; i < m_callers.size(); ++i) {
        const Caller& c = m_callers[i];
        if (c.step == Step::Reading || c.step == Step::Answering) {
            const short events = c.step == Step::Reading ? POLLIN : POLLOUT;
            m_waits.push_back(WSAPOLLFD{static_cast<int>(c.socket), events, 0});
            m_waitFor.push_back(i);
        }
        if (c.step == Step::Answering) {
            wait = std::min({wait, kBound - (now - c.progress), kProbe - (now - c.probed)});
        } else {
            // Checks that could not be queued yet are tried again when one is done, or at due.
            wait = std::min(wait, c.due - now);
        }
        timed = true;
    }
    if (!timed) {
        return -1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void CClients::Shard::Attend(Clock::time_point now, bool stopping) {
    if (m_logins) {
        for (const CLoginChecks::Check& done : m_logins->TakeDone()) {
            for (Caller& c : m_callers) {
                if (c.socket != INVALID_SOCKET && c.step == Step::Checking && c.check == done.id) {
                    const Admission& a = done.admission;
                    Admitted(c, a.reply, a.headOnly, a.notBefore, now);
                    break;
                }
            }
        }
    }
    for (Caller& c : m_callers) {
        if (c.socket == INVALID_SOCKET) {
            continue;
        }
        if (c.step == Step::Reading) {
            if (c.fresh) {
                c.fresh = false;
                Read(c, now);
            }
            // A head still unread when the time is up, or the server stops, is taken as it is.
            if (c.step == Step::Reading && (stopping || now >= c.due)) {
                Decide(c, now);
            }
        }
        if (c.step == Step::Checking) {
            if (!c.submitted) {
                SubmitCheck(c);
            }
            // A check lost on its way back would otherwise keep the connection for ever.
            if (now >= c.due) {
                DropCaller(c);
                continue;
            }
        }
        if (c.step == Step::Held && (stopping || now >= c.due)) {
            Respond(c, now);
        }
        if (c.step == Step::Waiting && (m_current || stopping || now >= c.due)) {
            Respond(c, now);
        }
    }
}

void CClients::Shard::Read(Caller& c, Clock::time_point now) {
    char chunk[2048];
    while (c.request->State() == RequestState::Incomplete) {
        // One byte past the limit is enough to tell that a head is too long; the peer's own
        // lengths are never looked at.
        const size_t room = std::min(sizeof chunk, kRequestLimit - c.request->Taken() + 1);
        const long n = ReceiveSome(c.socket, chunk, room);
        if (n == SOCKET_ERROR) {
            DropCaller(c);
            return;
        }
        if (n == kReceiveEnded) {
            // The peer sent all it will: its head is taken as it stands.
            break;
        }
        if (n == 0) {
            return;
        }
        c.request->Feed(chunk, static_cast<size_t>(n));
    }
    Decide(c, now);
}

void CClients::Shard::Decide(Caller& c, Clock::time_point now) {
    // Only a head that brings credentials costs a hash; every other answer is decided here.
    if (m_logins && c.request->State() == RequestState::Complete &&
        !c.request->Authorization().empty()) {
        c.step = Step::Checking;
        c.submitted = false;
        c.check = ++m_checks;
        c.due = now + kCheckBound;
        SubmitCheck(c);
        return;
    }
    const Admission a = Admit(*c.request, m_passwords, m_delays, 0, now);
    Admitted(c, a.reply, a.headOnly, a.notBefore, now);
}

void CClients::Shard::SubmitCheck(Caller& c) {
    CLoginChecks::Check check;
    check.id = c.check;
    check.request = std::move(c.request);
    check.peer = PeerAddress(c.socket);
    if (m_logins->Submit(check)) {
        c.submitted = true;
    } else {
        c.request = std::move(check.request);
    }
}

void CClients::Shard::Admitted(Caller& c, Reply reply, bool headOnly, Clock::time_point notBefore,
                               Clock::time_point now) {
    c.request.reset();
    c.reply = reply;
    c.headOnly = headOnly;
    if (notBefore > now) {
        // Only this connection waits: the loop's time-out ends the hold.
        c.step = Step::Held;
        c.due = notBefore;
        return;
    }
    Respond(c, now);
}

void CClients::Shard::Respond(Caller& c, Clock::time_point now) {
    CannedReply canned{};
    switch (c.reply) {
    case Reply::Stream:
        try {
            m_viewers.push_back(
                Viewer{c.socket, Stage::Head, true, nullptr, 0, c.shown, now, now, LONG_MAX});
        } catch (const std::bad_alloc&) {
            DropCaller(c);
            return;
        }
        c.socket = INVALID_SOCKET;
        m_calledOff = true;
        Continue(m_viewers.back(), now);
        return;
    case Reply::StreamHead:
        canned = {StreamHeadBytes(), {}};
        break;
    case Reply::Snapshot:
    case Reply::SnapshotHead:
        if (m_current) {
            c.snapshotHeadLength =
                FormatSnapshotHead(c.snapshotHead, sizeof c.snapshotHead, m_current->Length());
            c.frame = m_current;
            c.step = Step::Answering;
            c.sent = 0;
            c.progress = c.probed = now;
            c.queued = LONG_MAX;
            ContinueAnswer(c, now);
            return;
        }
        if (c.step != Step::Waiting) {
            c.step = Step::Waiting;
            c.due = now + kFirstFrameWait;
            return;
        }
        canned = UnavailableReply();
        break;
    case Reply::Unauthorized:
        canned = UnauthorizedReply();
        break;
    case Reply::BadRequest:
        canned = BadRequestReply();
        break;
    }
    Answer(c, canned.head, canned.body, now);
}

void CClients::Shard::Answer(Caller& c, std::string_view head, std::string_view body,
                             Clock::time_point now) {
    c.frame.reset();
    c.head = head;
    c.body = body;
    c.step = Step::Answering;
    c.sent = 0;
    c.progress = c.probed = now;
    c.queued = LONG_MAX;
    ContinueAnswer(c, now);
}

void CClients::Shard::ContinueAnswer(Caller& c, Clock::time_point now) {
    const bool headOnly = c.headOnly;
    iovec pieces[2];
    if (c.frame) {
        // Straight from the frame the viewers are sent: no copy.
        pieces[0] = {c.snapshotHead, c.snapshotHeadLength};
        pieces[1] = {const_cast<char*>(c.frame->Jpeg()), headOnly ? 0 : c.frame->Length()};
    } else {
        pieces[0] = {const_cast<char*>(c.head.data()), c.head.size()};
        pieces[1] = {const_cast<char*>(c.body.data()), headOnly ? 0 : c.body.size()};
    }
    const long n = SendSome(c.socket, pieces, 2, c.sent);
    if (n == SOCKET_ERROR) {
        DropCaller(c);
        return;
    }
    if (n > 0) {
        c.sent += static_cast<size_t>(n);
        c.progress = c.probed = now;
        c.queued = LONG_MAX;
    }
    if (c.sent < pieces[0].iov_len + pieces[1].iov_len) {
        return;
    }
    CloseOrderly(c.socket);
    c.socket = INVALID_SOCKET;
    c.frame.reset();
    m_calledOff = true;
}

void CClients::Shard::DropCaller(Caller& c) {
    CloseOrderly(c.socket);
    c.socket = INVALID_SOCKET;
    c.request.reset();
    c.frame.reset();
    m_calledOff = true;
}
