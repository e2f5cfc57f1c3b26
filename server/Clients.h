// SPDX-License-Identifier: MIT
// CClients: the viewer connections, each sent the response head once and then the newest frames,
// whole parts at its own pace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Monitor.h"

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
    // Starts the sender thread.
    CClients();
    // Closes every connection (CloseAll).
    ~CClients() override;

    // Takes over a just-accepted connection: it is sent the response head, then the first frame
    // broadcast after this call, then the newest frame each time it has taken a part.
    void Add(SOCKET s);
    // Publishes the next frame and returns at once; no socket is waited for here. A viewer still
    // busy with an earlier part skips this frame if a newer one comes before it is ready.
    void Broadcast(const char* data, int length);
    // The newest frame broadcast, shared; null before the first.
    std::shared_ptr<const CFrame> Newest();

protected:
    // Lets every part under way finish (each within the send bound), then closes every connection
    // in an orderly way, in joining order, and ends the sender. Called once more, does nothing.
    void CloseAll();

    // The members, in joining order: connections whose whole head went out. Written by the sender
    // thread under the lock; read under it by whoever wants to know who is connected.
    std::vector<SOCKET> m_sockets;

private:
    using Clock = std::chrono::steady_clock;
    using FramePtr = std::shared_ptr<const CFrame>;

    // What a connection is being sent. A stage that reads the request before the head would come
    // first, and one that answers with a single response then closes would replace Stream.
    enum class Stage : uint8_t { Head, Stream };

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
    };

    // The sender thread: waits on the viewers that owe bytes and on m_wake, continues each one's
    // part, and offers the newest frame to those ready for one.
    void Send();
    // Continues the viewers that the wait found ready; ready is the wait's result.
    void ContinueReady(int ready);
    // The wait's time-out in ms, shortened to end by when at the latest (unless that is max).
    static int Sooner(int timeout, Clock::time_point when, Clock::time_point now);
    // Takes new connections, the newest frame and the stop from the other threads.
    void TakeShared(FramePtr& newest, bool& stopping);
    // Sends what the system takes now of what v owes.
    void Continue(Viewer& v, Clock::time_point now);
    // Starts the newest frame for v if it has not had it and its send queue has drained to about
    // a part; drops v if it waited for that for the bound without the queue shrinking.
    void Offer(Viewer& v, const FramePtr& newest, Clock::time_point now);
    // Whether v's send queue has drained enough for a new part of this size; leaves the queue's
    // size in m_queued.
    bool Drained(const Viewer& v, size_t partBytes);
    void Drop(Viewer& v);
    // Removes the dropped viewers, keeping the others' order.
    void Forget();
    // The wait's entries: m_wake, then every viewer that owes bytes; the time-out in ms (-1 for
    // none) is the nearest bound. Drops those past it.
    int PrepareWait(Clock::time_point now);

    // Guarded by the lock. m_joining: appended by the accept thread (Add), taken by the sender.
    // m_newest and m_frames: written by the streaming thread (Broadcast), read by the sender and
    // by Newest. m_stopping: set by CloseAll, read by Add and the sender.
    std::vector<Viewer> m_joining;
    FramePtr m_newest;
    uint64_t m_frames = 0;
    bool m_stopping = false;

    // The sender thread's own.
    std::vector<Viewer> m_viewers;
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
    // Last: everything above exists before it runs. Joined by CloseAll.
    std::thread m_sender;
};
