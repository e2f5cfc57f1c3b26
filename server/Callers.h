// SPDX-License-Identifier: MIT
// CCallers: the connections of one sender thread that are not (yet) viewers of the stream: each
// request head read, its credentials checked, and its answer decided: the stream (the connection
// goes on to the sender), or one response and the close. Private to the client set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Admission.h"
#include "server/Connection.h"
#include "server/Frame.h"
#include "server/Request.h"
#include "server/Responses.h"
#include "server/Tls.h"

class CLoginChecks;
class CLoginDelays;
class CPasswords;
class CSender;

// A connection from its accept until it joins the stream or is answered and closed, the sender
// thread's alone (CClients::Add makes it, on the accept thread or, with TLS, the handshake
// thread). Viewers of the stream keep none of this.
struct Caller {
    // What is done with it.
    enum class Step : uint8_t {
        Reading,  // its request head, until it is whole, bad, or its time is up
        Checking, // its credentials, by a login check
        Held,     // its answer, until due (a wrong password)
        Waiting,  // the camera's first frame, for a snapshot, until due
        Answering // its one response, then the close
    };
    using Clock = std::chrono::steady_clock;

    // Just accepted on s: its head is to be read, for up to the head wait, into room made here,
    // not on the sender, as it is the only large thing a connection has, and only while it is
    // read; request is null when there was no room.
    static Caller Accepted(SOCKET s, std::unique_ptr<CTlsStream> tls, Clock::time_point now,
                           std::chrono::milliseconds headWait);

    SOCKET socket;
    // Its TLS session, or null for plain HTTP.
    std::unique_ptr<CTlsStream> tls;
    Step step;
    // Not yet looked at by the sender: its head may be waiting already.
    bool fresh;
    // Checking: the check has been waited for once for the whole bound already.
    bool overdue;
    // Decided once the head is read: the answer, whether it is a head alone; a 429's wait.
    Reply reply;
    bool headOnly;
    int retryAfter;
    // While Reading, and Checking until queued.
    std::unique_ptr<CRequest> request;
    // The number of the newest frame at the accept: the stream starts after it.
    uint64_t shown;
    // Reading: the accept, which bounds the head's whole wait.
    Clock::time_point accepted;
    // Reading: the head's time is up; Checking: the check is given up; Held: the answer may
    // go; Waiting: the snapshot is answered 503.
    Clock::time_point due;
    uint64_t check;
    // Answering: the snapshot's frame and head, or null and a fixed answer's head and body;
    // a head formatted for this caller is in snapshotHead (ownHead).
    FramePtr frame;
    bool ownHead;
    std::string_view head;
    std::string_view body;
    size_t sent;
    // As a viewer's, for the send bound.
    SendProgress progress;
    // The snapshot's head: moves with the caller, so it is never pointed into.
    char snapshotHead[kSnapshotHeadSize];
    size_t snapshotHeadLength;
};

class CCallers {
public:
    using Clock = Caller::Clock;

    // sender takes those answered with the stream, and its current frame is the snapshot's.
    // passwords, when not null, are asked, checked by logins (which set wake as each check is
    // done); all must outlive this object, as must clocks.
    CCallers(CSender& sender, const CPasswords* passwords, CLoginDelays& delays,
             CLoginChecks* logins, platform::WakeSignal& wake, const ServerClocks& clocks);
    CCallers(const CCallers&) = delete;
    CCallers& operator=(const CCallers&) = delete;
    // Its checks are handed back no more.
    ~CCallers();

    size_t Count() const { return m_callers.size(); }
    // Takes the connections that joined (joining is left empty); throws bad_alloc, then takes
    // none.
    void Take(std::vector<Caller>& joining);
    // Moves every caller on as far as it goes now: finished checks, reads, times that are up,
    // the first frame; while stopping, nothing more is waited for but checks under way.
    void Attend(Clock::time_point now, bool stopping);
    // Drops those past the send bound and forgets the gone; then adds the callers' entries to
    // waits and returns the nearest of their times (max for none).
    Clock::duration PrepareWaits(std::vector<WSAPOLLFD>& waits, Clock::time_point now);
    // Reads or answers the callers whose entries the wait found ready.
    void ContinueReady(const std::vector<WSAPOLLFD>& waits, Clock::time_point now);
    // Closes every caller still connected, and forgets them.
    void CloseAll();

private:
    // Admits the callers whose login checks are done.
    void TakeChecks(Clock::time_point now);
    // Attend for one caller that is still connected.
    void MoveOn(Caller& c, Clock::time_point now, bool stopping);
    // Reads what the system holds of c's request head now.
    void Read(Caller& c, Clock::time_point now);
    // c's head is read as far as it will be: admitted at once, or handed to a login check.
    void Decide(Caller& c, Clock::time_point now);
    // Hands c's head to the login checks: queued, or answered at once.
    void SubmitCheck(Caller& c, Clock::time_point now);
    // A Checking caller whose check waited its whole bound, or that the stop finds.
    void CheckOverdue(Caller& c, Clock::time_point now, bool stopping);
    // The answer decided for c, held back until its notBefore.
    void Admitted(Caller& c, const Admission& admission, Clock::time_point now);
    // Starts c's answer: the stream (c becomes a viewer), a snapshot, or a fixed answer.
    void Respond(Caller& c, Clock::time_point now);
    // c's connection leaves the callers and joins the sender's viewers, its head started.
    void BecomeViewer(Caller& c, Clock::time_point now);
    // Starts the snapshot of the newest frame; without one yet, c waits for the first.
    void AnswerSnapshot(Caller& c, Clock::time_point now);
    void Answer(Caller& c, std::string_view head, std::string_view body, Clock::time_point now);
    // c's answer, its parts set, begins: nothing sent yet, the send bound counted from now.
    void StartAnswer(Caller& c, Clock::time_point now);
    // Sends what the system takes now of c's answer; closes c once it is all taken.
    void ContinueAnswer(Caller& c, Clock::time_point now);
    void Drop(Caller& c);

    CSender& m_sender;
    const CPasswords* const m_passwords;
    CLoginDelays& m_delays;
    // The server's login checks, with passwords only.
    CLoginChecks* const m_logins;
    const ServerClocks& m_clocks;

    std::vector<Caller> m_callers;
    // Where the callers' entries begin in the wait, and whose each is.
    size_t m_firstWait = 0;
    std::vector<size_t> m_waitFor;
    uint64_t m_checks = 0;
    // Set when a caller left (answered, dropped, or a viewer now): forgotten at the next wait.
    bool m_calledOff = false;
};
