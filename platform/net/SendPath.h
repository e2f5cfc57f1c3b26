// SPDX-License-Identifier: MIT
// SendPath on its own, free of the C library's TCP header: TcpInfo.cpp, which must include the
// kernel's instead (the two cannot be mixed), fills it where Winsock.h hands it on.
#pragma once

// What the system knows of a connection's path to its peer (TCP_INFO).
struct SendPath {
    // Bytes written that the system has not yet put on the wire: what waits behind those in
    // flight.
    long notSent;
    // The rate at which the peer lately took data, in bytes a second; -1 when unknown.
    long long rate;
    // That rate was measured while the sender had nothing more to send: the path may carry more.
    bool appLimited;
    // The smallest round trip seen on the connection, in microseconds; -1 before the first.
    long minRttUs;
    // The round trip of late, smoothed, in microseconds: beyond the smallest, the time its bytes
    // wait in queues along the path.
    long rttUs;
};
