// SPDX-License-Identifier: MIT
// Between Winsock.cpp and TcpInfo.cpp, which includes the kernel's TCP header instead of the C
// library's (the two cannot be mixed): Winsock.h's SendPath, field for field, and PeerReads.
#pragma once

struct TcpPathFields {
    long notSent;
    long long rate;
    bool appLimited;
    long minRttUs;
    long rttUs;
};

// False when the system cannot tell.
bool TcpPath(int fd, TcpPathFields& path);
// Winsock.h's PeerReads.
bool TcpPeerReads(int fd, long withinMs, long long taken);
