// SPDX-License-Identifier: MIT
// Connected pairs of sockets on 127.0.0.1 for the fan-out benchmarks: a server's ends and readers'.
#pragma once

#include <vector>

#include "platform/net/Winsock.h"

namespace bench {

// The sending ends stay with the server under test; the reading ends go to the readers.
struct Pairs {
    std::vector<SOCKET> sending;
    std::vector<int> reading;
};

// count pairs. request: each reader first sends a request, as players do. noDelay: the sending
// end gets TCP_NODELAY, as the accept loop gives it. Ends the program with a message when the
// system refuses: no figure would mean anything.
Pairs ConnectPairs(int count, bool noDelay, bool request);

} // namespace bench
