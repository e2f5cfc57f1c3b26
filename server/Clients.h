// SPDX-License-Identifier: MIT
// CClients: the viewer connections, each sent the response head once and then every frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/net/Winsock.h"
#include "server/Monitor.h"
#include "server/StreamRate.h"

class CClients : public CMonitor {
public:
    CClients();
    ~CClients() override;

    // Sends the response head on a just-accepted connection and takes it over.
    void Add(SOCKET s);
    // Sends one part with these JPEG bytes to every connection; drops those whose sends fail,
    // that take nothing for kSendBoundMs, or that are more than kSendBoundMs of stream behind.
    void Broadcast(const char* data, int length);

protected:
    // One part as the wire carries it: the header, the JPEG bytes and CR LF.
    struct Part {
        iovec pieces[3];
        size_t size;
    };

    // Sends what the connection takes now of the part, from byte sent on, and moves sent on.
    // SOCKET_ERROR when the connection failed, else 0.
    int SendPart(SOCKET s, const Part& part, size_t& sent);
    void CloseAll();

    // In joining order. Written and read only under the lock: the accept thread adds, the
    // streaming thread broadcasts, the window thread closes all.
    std::vector<SOCKET> m_sockets;

private:
    using Clock = std::chrono::steady_clock;

    // A connection that has not yet taken all of the part being broadcast.
    struct Owed {
        size_t place;
        size_t sent;
        Clock::time_point progress;
    };

    Part FormatPart(const char* data, int length);
    // Whether the connection holds more unsent bytes, with those it still owes, than limit.
    static bool Behind(SOCKET s, size_t owed, uint64_t limit);
    // Waits for every connection in m_owed together, until each took the part or was dropped.
    void WaitForOwed(const Part& part);
    void DropAt(size_t place);
    void Forget(size_t owed);

    // The rest are the streaming thread's, under the lock like m_sockets. What the stream sent
    // lately, to tell how far behind a connection is.
    CStreamRate m_rate;
    // When the connections' unsent bytes were last looked at.
    Clock::time_point m_lastCheck;
    // The connections still owed the part being broadcast, and their poll entries, in the same
    // order. Their room is kept as large as m_sockets', so a broadcast allocates nothing.
    std::vector<Owed> m_owed;
    std::vector<WSAPOLLFD> m_waiting;
    // Set when a broadcast dropped a connection: its place in m_sockets is cleared at the end.
    bool m_dropped = false;
};
