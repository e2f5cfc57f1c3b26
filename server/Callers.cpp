// SPDX-License-Identifier: MIT
// CCallers: the request read, the login check, and the single answers.
#include "server/Callers.h"

#include <algorithm>
#include <climits>
#include <new>

#include "server/LoginChecks.h"
#include "server/Sender.h"

namespace {

// How long a head waits for its login check before it is answered 429: a peer's few places, each
// at most the longest login hold, are well within it.
constexpr auto kCheckBound = std::chrono::seconds(60);

} // namespace

Caller Caller::Accepted(SOCKET s, std::unique_ptr<CTlsStream> tls, Clock::time_point now,
                        std::chrono::milliseconds headWait) {
    Caller c{};
    try {
        c.request = std::make_unique<CRequest>();
    } catch (const std::bad_alloc&) {
    }
    c.socket = s;
    c.tls = std::move(tls);
    c.step = Step::Reading;
    c.fresh = true;
    c.accepted = now;
    c.due = now + headWait;
    c.progress.Restart(now);
    return c;
}

CCallers::CCallers(CSender& sender, const CPasswords* passwords, CLoginDelays& delays,
                   CLoginChecks* logins, platform::WakeSignal& wake, const ServerClocks& clocks)
    : m_sender(sender), m_passwords(passwords), m_delays(delays), m_logins(logins),
      m_clocks(clocks) {
    if (m_logins != nullptr) {
        m_logins->Attach(this, wake);
    }
}

CCallers::~CCallers() {
    if (m_logins != nullptr) {
        m_logins->Detach(this);
    }
}

void CCallers::Take(std::vector<Caller>& joining) {
    m_callers.insert(m_callers.end(), std::make_move_iterator(joining.begin()),
                     std::make_move_iterator(joining.end()));
    joining.clear();
    m_waitFor.reserve(m_callers.size());
}

CCallers::Clock::duration CCallers::PrepareWaits(std::vector<WSAPOLLFD>& waits,
                                                 Clock::time_point now) {
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET && c.step == Caller::Step::Answering &&
            c.progress.Stalled(c.socket, now, false, m_clocks)) {
            Drop(c);
        }
    }
    if (m_calledOff) {
        m_calledOff = false;
        m_callers.erase(std::remove_if(m_callers.begin(), m_callers.end(),
                                       [](const Caller& c) { return c.socket == INVALID_SOCKET; }),
                        m_callers.end());
    }
    m_firstWait = waits.size();
    m_waitFor.clear();
    const auto bound = m_clocks.sendBound;
    const auto probe = m_clocks.SendProbe();
    auto wait = Clock::duration::max();
    for (size_t i = 0; i < m_callers.size(); ++i) {
        const Caller& c = m_callers[i];
        if (c.step == Caller::Step::Reading || c.step == Caller::Step::Answering) {
            const short events = c.step == Caller::Step::Reading ? POLLIN : POLLOUT;
            waits.push_back(WSAPOLLFD{static_cast<int>(c.socket), events, 0});
            m_waitFor.push_back(i);
        }
        if (c.step == Caller::Step::Answering) {
            wait =
                std::min({wait, bound - c.progress.Idle(now), c.progress.UntilProbe(now, probe)});
        } else {
            // The head's wait, the check's bound, the hold or the wait for the first frame.
            wait = std::min(wait, c.due - now);
        }
    }
    return wait;
}

void CCallers::ContinueReady(const std::vector<WSAPOLLFD>& waits, Clock::time_point now) {
    for (size_t i = 0; i < m_waitFor.size(); ++i) {
        if (waits[m_firstWait + i].revents == 0) {
            continue;
        }
        Caller& c = m_callers[m_waitFor[i]];
        if (c.socket == INVALID_SOCKET) {
            continue;
        }
        if (c.step == Caller::Step::Reading) {
            Read(c, now);
        } else if (c.step == Caller::Step::Answering) {
            ContinueAnswer(c, now);
        }
    }
}

void CCallers::CloseAll() {
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET) {
            CloseAfterAnswer(c.socket, c.tls.get());
        }
    }
    m_callers.clear();
}

void CCallers::Attend(Clock::time_point now, bool stopping) {
    if (m_logins) {
        TakeChecks(now);
    }
    for (Caller& c : m_callers) {
        if (c.socket != INVALID_SOCKET) {
            MoveOn(c, now, stopping);
        }
    }
}

void CCallers::TakeChecks(Clock::time_point now) {
    for (const CLoginChecks::Check& done : m_logins->TakeDone(this)) {
        for (Caller& c : m_callers) {
            if (c.socket != INVALID_SOCKET && c.step == Caller::Step::Checking &&
                c.check == done.id) {
                Admitted(c, done.admission, now);
                break;
            }
        }
    }
}

void CCallers::MoveOn(Caller& c, Clock::time_point now, bool stopping) {
    using Step = Caller::Step;
    if (c.step == Step::Reading) {
        if (c.fresh) {
            c.fresh = false;
            Read(c, now);
            if (c.socket == INVALID_SOCKET) {
                // Failed while read: let go, its request with it.
                return;
            }
        }
        // A head still unread when the time is up, or the server stops, is taken as it is.
        if (c.step == Step::Reading && (stopping || now >= c.due)) {
            Decide(c, now);
        }
    }
    if (c.step == Step::Checking && (stopping || now >= c.due)) {
        CheckOverdue(c, now, stopping);
    }
    if (c.step == Step::Held && (stopping || now >= c.due)) {
        Respond(c, now);
    }
    if (c.step == Step::Waiting && (m_sender.Current() || stopping || now >= c.due)) {
        Respond(c, now);
    }
}

void CCallers::Read(Caller& c, Clock::time_point now) {
    char chunk[2048];
    while (c.request->State() == RequestState::Incomplete) {
        // One byte past the limit is enough to tell that a head is too long; the peer's own
        // lengths are never looked at.
        const size_t room = std::min(sizeof chunk, kRequestLimit - c.request->Taken() + 1);
        const long n = ReceiveOn(c.socket, c.tls.get(), chunk, room);
        if (n == SOCKET_ERROR) {
            Drop(c);
            return;
        }
        if (n == kReceiveEnded) {
            // The peer sent all it will: its head is taken as it stands.
            break;
        }
        if (n == 0) {
            return;
        }
        // A head still arriving is waited for a while longer, up to its whole bound.
        c.due = ArrivingDue(c.due, c.accepted, now, m_clocks.headWait);
        c.request->Feed(chunk, static_cast<size_t>(n));
    }
    Decide(c, now);
}

void CCallers::Decide(Caller& c, Clock::time_point now) {
    // Only a head that brings credentials costs a hash; every other answer is decided here.
    if (m_logins && c.request->State() == RequestState::Complete &&
        !c.request->Authorization().empty()) {
        c.step = Caller::Step::Checking;
        c.overdue = false;
        c.check = ++m_checks;
        c.due = now + kCheckBound;
        SubmitCheck(c, now);
        return;
    }
    Admitted(c, Admit(*c.request, m_passwords, m_delays, LoginPeer{}, now), now);
}

void CCallers::SubmitCheck(Caller& c, Clock::time_point now) {
    CLoginChecks::Check check;
    check.id = c.check;
    check.owner = this;
    check.request = std::move(c.request);
    check.peer = LoginPeer::Of(c.socket);
    if (m_logins->Submit(check, now) != CLoginChecks::Outcome::Queued) {
        Admitted(c, check.admission, now);
    }
}

void CCallers::CheckOverdue(Caller& c, Clock::time_point now, bool stopping) {
    if (m_logins->Withdraw(this, c.check)) {
        if (stopping) {
            Drop(c);
            return;
        }
        Admitted(c, Admission{Reply::TooMany, false, now, 1}, now);
        return;
    }
    if (stopping) {
        // Under way: its verdict comes within moments, and the stop waits for it.
        return;
    }
    // Under way with a very costly hash, or lost on its way back: a last bound, then an answer
    // rather than a silent close.
    if (!c.overdue) {
        c.overdue = true;
        c.due = now + kCheckBound;
        return;
    }
    Admitted(c, Admission{Reply::TooMany, false, now, 1}, now);
}

void CCallers::Admitted(Caller& c, const Admission& admission, Clock::time_point now) {
    c.request.reset();
    c.reply = admission.reply;
    c.headOnly = admission.headOnly;
    c.retryAfter = admission.retryAfter;
    if (admission.notBefore > now) {
        // Only this connection waits: the loop's time-out ends the hold.
        c.step = Caller::Step::Held;
        c.due = admission.notBefore;
        return;
    }
    Respond(c, now);
}

void CCallers::Respond(Caller& c, Clock::time_point now) {
    CannedReply canned{};
    switch (c.reply) {
    case Reply::Stream:
        BecomeViewer(c, now);
        return;
    case Reply::StreamHead:
        canned = StreamHeadReply();
        break;
    case Reply::NotAllowed:
        canned = NotAllowedReply();
        break;
    case Reply::Snapshot:
    case Reply::SnapshotHead:
        if (m_sender.Current() || c.step != Caller::Step::Waiting) {
            AnswerSnapshot(c, now);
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
    case Reply::TooMany:
        c.snapshotHeadLength =
            FormatTooManyHead(c.snapshotHead, sizeof c.snapshotHead, c.retryAfter);
        c.frame.reset();
        c.ownHead = true;
        c.body = TooManyBody();
        StartAnswer(c, now);
        return;
    }
    Answer(c, canned.head, canned.body, now);
}

void CCallers::BecomeViewer(Caller& c, Clock::time_point now) {
    if (!m_sender.Admit(c.socket, c.tls, c.shown, now)) {
        Drop(c);
        return;
    }
    c.socket = INVALID_SOCKET;
    m_calledOff = true;
}

void CCallers::AnswerSnapshot(Caller& c, Clock::time_point now) {
    const FramePtr& current = m_sender.Current();
    if (!current) {
        c.step = Caller::Step::Waiting;
        c.due = now + m_clocks.firstFrameWait;
        return;
    }
    c.snapshotHeadLength =
        FormatSnapshotHead(c.snapshotHead, sizeof c.snapshotHead, current->Length());
    c.frame = current;
    StartAnswer(c, now);
}

void CCallers::Answer(Caller& c, std::string_view head, std::string_view body,
                      Clock::time_point now) {
    c.frame.reset();
    c.ownHead = false;
    c.head = head;
    c.body = body;
    StartAnswer(c, now);
}

void CCallers::StartAnswer(Caller& c, Clock::time_point now) {
    c.step = Caller::Step::Answering;
    c.sent = 0;
    c.progress.Restart(now);
    ContinueAnswer(c, now);
}

void CCallers::ContinueAnswer(Caller& c, Clock::time_point now) {
    const bool headOnly = c.headOnly;
    iovec pieces[2];
    if (c.frame) {
        // Straight from the frame the viewers are sent: no copy.
        pieces[0] = {c.snapshotHead, c.snapshotHeadLength};
        pieces[1] = {const_cast<char*>(c.frame->Jpeg()), headOnly ? 0 : c.frame->Length()};
    } else {
        pieces[0] = c.ownHead ? iovec{c.snapshotHead, c.snapshotHeadLength}
                              : iovec{const_cast<char*>(c.head.data()), c.head.size()};
        pieces[1] = {const_cast<char*>(c.body.data()), headOnly ? 0 : c.body.size()};
    }
    const long n = SendOn(c.socket, c.tls.get(), pieces, 2, c.sent);
    if (n == SOCKET_ERROR) {
        Drop(c);
        return;
    }
    if (n > 0) {
        c.sent += static_cast<size_t>(n);
        c.progress.Restart(now);
    }
    if (c.sent < pieces[0].iov_len + pieces[1].iov_len) {
        return;
    }
    CloseAfterAnswer(c.socket, c.tls.get());
    c.socket = INVALID_SOCKET;
    c.tls.reset();
    c.frame.reset();
    m_calledOff = true;
}

void CCallers::Drop(Caller& c) {
    CloseOrderly(c.socket);
    c.socket = INVALID_SOCKET;
    c.tls.reset();
    c.request.reset();
    c.frame.reset();
    m_calledOff = true;
}
