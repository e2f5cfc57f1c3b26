// SPDX-License-Identifier: MIT
// CClients: the viewer connections, each read for its request and answered: the response head and
// then the newest frames, whole parts at its own pace; or one response, then the close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Admission.h"
#include "server/LoginDelays.h"
#include "server/Monitor.h"
#include "server/Request.h"
#include "server/Responses.h"
#include "server/SendPace.h"
#include "server/Tls.h"

class CLoginChecks;
class CPasswords;

// One frame as a part of the stream: its header, the JPEG bytes and CR LF. Made once per frame and
// shared by every viewer that sends it; it goes when the last of them is done with it.
class CFrame {
public:
    // Copies the JPEG bytes; number counts the frames broadcast, from 1.
    CFrame(const char* data, int length, uint64_t number);
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    uint64_t Number() const { return m_number; }
    const char* Jpeg() const { return m_jpeg.get(); }
    size_t Length() const { return m_length; }
    // The whole part's bytes on the wire.
    size_t PartBytes() const { return m_headerLength + m_length + 2; }
    // The part as the three pieces of one gather send.
    void Pieces(iovec (&pieces)[3]) const;

private:
    uint64_t m_number;
    std::unique_ptr<char[]> m_jpeg;
    size_t m_length;
    size_t m_headerLength;
    // The longest header, with a ten-digit length, takes 70 bytes and its NUL.
    char m_header[72];
};

class CClients : public CMonitor {
public:
    // The connections a sender thread serves before a further one starts.
    static constexpr size_t kShardViewers = 500;
    // The most sender threads, and at most half the machine's cores (at least 2).
    static constexpr size_t kMaxShards = 8;

    // Starts the first sender thread; passwords, when not null, are asked of every connection and
    // must outlive the set. More sender threads start, up to a few, once each serves shardViewers.
    explicit CClients(const CPasswords* passwords = nullptr, size_t shardViewers = kShardViewers);
    // Closes every connection (CloseAll).
    ~CClients() override;

    // Takes over a just-accepted connection. Its request head is read (up to the head wait) and
    // answered: the stream is the response head, then the first frame broadcast after this call,
    // then the newest frame each time it has taken a part; anything else is one response, then
    // the orderly close.
    void Add(SOCKET s);
    // The same for a connection whose TLS handshake is done: everything it is sent and reads
    // goes through tls.
    void Add(SOCKET s, std::unique_ptr<CTlsStream> tls);
    // Publishes the next frame and returns at once; no socket is waited for here. A viewer still
    // busy with an earlier part skips this frame if a newer one comes before it is ready.
    void Broadcast(const char* data, int length);
    // The newest frame broadcast, shared; null before the first and after a Withdraw.
    std::shared_ptr<const CFrame> Newest();
    // The camera delivers no more for now: its last frame is no snapshot of the present, and a
    // snapshot waits for the next frame as for the first. Viewers stay connected.
    void Withdraw();
    // Ends the sender threads, but the first, that serve nobody any more: a crowd gone leaves
    // no threads behind. Any thread but a sender's may call.
    void RetireIdle();
    // The sender threads running now.
    size_t Shards();

protected:
    // Lets every part under way finish (each within the send bound), then closes every connection
    // in an orderly way, in joining order, and ends the sender. Called once more, does nothing.
    void CloseAll();

    // The members: connections whose whole head went out, in joining order within each sender
    // thread's share. Written by the sender threads under the lock; read under it by whoever
    // wants to know who is connected.
    std::vector<SOCKET> m_sockets;

private:
    using Clock = std::chrono::steady_clock;
    using FramePtr = std::shared_ptr<const CFrame>;

    // What a viewer of the stream is being sent.
    enum class Stage : uint8_t { Head, Stream };

    // What is done with a connection that is not (yet) a viewer of the stream.
    enum class Step : uint8_t {
        Reading,  // its request head, until it is whole, bad, or its time is up
        Checking, // its credentials, by a login check
        Held,     // its answer, until due (a wrong password)
        Waiting,  // the camera's first frame, for a snapshot, until due
        Answering // its one response, then the close
    };

    // A connection from its accept until it joins the stream or is answered and closed, the
    // sender thread's alone (the accept thread makes it). Viewers of the stream keep none of this.
    struct Caller {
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
        Clock::time_point progress;
        Clock::time_point probed;
        long queued;
        // The snapshot's head: moves with the caller, so it is never pointed into.
        char snapshotHead[kSnapshotHeadSize];
        size_t snapshotHeadLength;
    };

    // One connection, the sender thread's alone. At most one part in flight.
    struct Viewer {
        SOCKET socket;
        Stage stage;
        // Bytes of what is in flight (the head, or part) still owed.
        bool owes;
        // The part in flight, or the last one sent; null while the head is.
        FramePtr part;
        size_t sent;
        // The number of the last frame it was given, or of the newest when it joined.
        uint64_t shown;
        // The last time the system took bytes of it, or its send queue shrank.
        Clock::time_point progress;
        // When its send queue was last looked at while it owed bytes.
        Clock::time_point probed;
        // Its whole send queue when last looked at.
        long queued;
        // When its link has room for the next part.
        CSendPace pace;
        // Its TLS session, or null for plain HTTP.
        std::unique_ptr<CTlsStream> tls;
    };

    // One sender thread and the connections it serves, in their joining order; the frame is
    // shared by reference with the other shards.
    class Shard {
    public:
        explicit Shard(CClients& owner);
        Shard(const Shard&) = delete;
        Shard& operator=(const Shard&) = delete;
        // Joins the thread; the stop must have been set.
        ~Shard();

        // Under the owner's lock: takes a new connection.
        void Join(Caller&& c) {
            m_joining.push_back(std::move(c));
            ++m_count;
        }
        void Wake() { m_wake.Set(); }
        // Under the owner's lock.
        size_t Count() const { return m_count; }
        // Under the owner's lock: the sender ends, as at the stop; it must serve nobody.
        void Retire() { m_retired = true; }

    private:
        // What the sender loop carries from one round to the next: the frame last offered, and
        // from the stop on, the frame the stop found and the time the stop waits until.
        struct Rounds {
            uint64_t offered = 0;
            bool frozen = false;
            FramePtr stopNewest;
            Clock::time_point nextRecheck;
            Clock::time_point stopDeadline = Clock::time_point::max();
        };

        // The sender thread: waits on the viewers that owe bytes and on m_wake, continues each
        // one's part, and offers the newest frame to those ready for one.
        void Send();
        // At the stop's first round, keeps the newest frame and sets the stop's deadline; from
        // then on, newest is that frame.
        void Freeze(Rounds& rounds, FramePtr& newest, bool stopping, Clock::time_point now);
        // Offers newest to every viewer when it is new, when a head went out, or when viewers
        // that wait for their queue to drain are due to be looked at again.
        void OfferNewest(Rounds& rounds, const FramePtr& newest, Clock::time_point now);
        // The sender's end: every connection closed in order, and forgotten.
        void CloseEveryone();
        // Continues the viewers that the wait found ready; ready is the wait's result.
        void ContinueReady(int ready);
        // The wait's time-out in ms, shortened to end by when at the latest (unless that is max).
        static int Sooner(int timeout, Clock::time_point when, Clock::time_point now);
        // Takes new connections, the newest frame and the stop from the other threads.
        void TakeShared(FramePtr& newest, bool& stopping);
        // Moves every caller on as far as it goes now: reads, finished checks, times that are up,
        // the first frame; while stopping, nothing more is waited for but checks under way.
        void Attend(Clock::time_point now, bool stopping);
        // Admits the callers whose login checks are done.
        void TakeChecks(Clock::time_point now);
        // Attend for one caller that is still connected.
        void MoveOn(Caller& c, Clock::time_point now, bool stopping);
        // Reads what the system holds of c's request head now.
        void Read(Caller& c, Clock::time_point now);
        // c's head is read as far as it will be: admitted at once, or handed to a login check.
        void Decide(Caller& c, Clock::time_point now);
        // The answer decided for c, held back until its notBefore.
        void Admitted(Caller& c, const Admission& admission, Clock::time_point now);
        // Starts c's answer: the stream (c becomes a viewer), a snapshot, or a fixed answer.
        void Respond(Caller& c, Clock::time_point now);
        // c's connection leaves the callers and joins the viewers, its head started.
        void BecomeViewer(Caller& c, Clock::time_point now);
        // Starts the snapshot of the newest frame; without one yet, c waits for the first.
        void AnswerSnapshot(Caller& c, Clock::time_point now);
        void Answer(Caller& c, std::string_view head, std::string_view body, Clock::time_point now);
        // c's answer, its parts set, begins: nothing sent yet, the send bound counted from now.
        void StartAnswer(Caller& c, Clock::time_point now);
        // Sends what the system takes now of c's answer; closes c once it is all taken.
        void ContinueAnswer(Caller& c, Clock::time_point now);
        void DropCaller(Caller& c);
        // Hands c's head to the login checks: queued, or answered at once.
        void SubmitCheck(Caller& c, Clock::time_point now);
        // A Checking caller whose check waited its whole bound, or that the stop finds.
        void CheckOverdue(Caller& c, Clock::time_point now, bool stopping);
        // Adds the callers' entries to the wait; the time-out in ms (-1 for none) is the nearest
        // of theirs and wait's. Drops those past the send bound and forgets the gone.
        int PrepareCallerWaits(Clock::time_point now, Clock::duration wait, bool timed);
        // Under the owner's lock: m_count made the connections it holds now.
        void Recount();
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
        // The wait's entries: m_wake, then every viewer that owes bytes; the time-out in ms (-1 for
        // none) is the nearest bound. Drops those past it.
        int PrepareWait(Clock::time_point now);

        // The owner's lock, which guards its shared state (m_newest, m_stopping, m_sockets).
        void Lock() { m_owner.Lock(); }
        void Unlock() { m_owner.Unlock(); }

        CClients& m_owner;
        const CPasswords* const m_passwords;
        CLoginDelays& m_delays;
        std::vector<SOCKET>& m_sockets;

        // Guarded by the owner's lock: m_joining, appended by the accept thread (Add) and taken by
        // the sender; m_count, the connections joining or served, less those gone; m_retired,
        // set by RetireIdle.
        std::vector<Caller> m_joining;
        size_t m_count = 0;
        bool m_retired = false;

        // The sender thread's own. Viewers of the stream in the order they were admitted, which is
        // the order each frame is offered in; the connections not (yet) admitted to it.
        std::vector<Viewer> m_viewers;
        std::vector<Caller> m_callers;
        // Where the callers' entries begin in m_waits; those before are viewers'.
        size_t m_callerWaits = 1;
        uint64_t m_checks = 0;
        bool m_calledOff = false;
        std::vector<WSAPOLLFD> m_waits;
        std::vector<size_t> m_waitFor;
        bool m_dropped = false;
        // Set when a head went out whole: that viewer is offered the newest frame at once.
        bool m_fresh = false;
        // The newest frame the sender has seen, and how many viewers wait to be given it once their
        // send queue has drained.
        FramePtr m_current;
        size_t m_draining = 0;
        long m_queued = 0;

        // Set by Add, Broadcast and CloseAll to wake the sender's wait; created before the thread.
        platform::WakeSignal m_wake;
        // The server's login checks, with passwords only; they set m_wake as each is done.
        CLoginChecks* const m_logins;
        // Last: everything above exists before it runs. Joined by the destructor.
        std::thread m_sender;
    };

    // Under the lock: the shard with the fewest connections, or a new one when each serves
    // m_shardViewers and there may be more.
    Shard* ShardForNext();

    // Set once by the constructor, before the sender starts.
    const CPasswords* m_passwords;
    // Wrong passwords per peer, counted by the login checks; the checks, shared by every
    // shard, with passwords only. Both outlive the shards.
    CLoginDelays m_delays;
    std::unique_ptr<CLoginChecks> m_logins;

    // Guarded by the lock. m_newest and m_frames: written by the streaming thread (Broadcast),
    // read by the senders and by Newest. m_stopping: set by CloseAll, read by Add and the senders.
    // m_shards: grown by Add, emptied by CloseAll. m_served: every shard's connections, so many
    // members m_sockets has room for.
    FramePtr m_newest;
    uint64_t m_frames = 0;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Shard>> m_shards;
    size_t m_served = 0;
    const size_t m_shardViewers;
    const size_t m_maxShards;
};
