// SPDX-License-Identifier: MIT
// The server's clocks: the bounds its sockets and connections are held to. One value is handed
// to CServer (or CClients) and passed down to every part; the defaults are the product's, and
// tests hand shorter ones.
#pragma once

#include <algorithm>
#include <chrono>

struct ServerClocks {
    // A send that the peer takes no byte of for this long has failed, and the connection with it;
    // a stop waits no longer than this for a viewer's last part.
    std::chrono::milliseconds sendBound{2000};
    // The bound for a viewer whose peer still answers (acknowledges, or answers the probes of its
    // shut window): a reader that reads slowly, as a proxy passing the stream on at its own
    // viewer's pace does, may keep its window shut for seconds between reads.
    std::chrono::milliseconds readerBound{15000};
    // How long a new connection's request head is waited for; then it is answered as it stands.
    std::chrono::milliseconds headWait{1000};
    // How long a snapshot waits for the camera's first frame before it is answered 503.
    std::chrono::milliseconds firstFrameWait{2000};
    // The hold of the answer to a peer's first wrong password in a row, doubled with each one
    // after, up to the longest.
    std::chrono::milliseconds loginFirst{250};
    std::chrono::milliseconds loginLongest{8000};
    // How long the accept loop sleeps waiting for a viewer before it looks at the stop event.
    std::chrono::milliseconds acceptWait{1000};

    // How often the send queue of a connection that owes bytes but has no room is looked at:
    // often enough within the bound to see a peer that still takes data.
    std::chrono::milliseconds SendProbe() const { return sendBound / 8; }
};

// When a request head, or a TLS handshake, whose bytes came now is due: a head wait from now, up
// to five of them from its accept, and never sooner than it was.
inline std::chrono::steady_clock::time_point
ArrivingDue(std::chrono::steady_clock::time_point due,
            std::chrono::steady_clock::time_point accepted,
            std::chrono::steady_clock::time_point now, std::chrono::milliseconds headWait) {
    constexpr int kHeadWaits = 5;
    return std::max(due, std::min(now + headWait, accepted + kHeadWaits * headWait));
}
