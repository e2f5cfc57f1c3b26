// SPDX-License-Identifier: MIT
// Between Winsock.cpp and TcpInfo.cpp, which includes the kernel's TCP header instead of the C
// library's (the two cannot be mixed): Winsock.h's PathOf and PeerReads on a descriptor.
#pragma once

#include "platform/net/SendPath.h"

// False when the system cannot tell.
bool TcpPath(int fd, SendPath& path);
// Winsock.h's PeerReads.
bool TcpPeerReads(int fd, long withinMs, long long taken);
