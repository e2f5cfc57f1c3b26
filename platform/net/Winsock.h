// SPDX-License-Identifier: MIT
// Windows socket names over POSIX sockets, with a send that takes the whole buffer or fails.
#pragma once

#include <chrono>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Types.h"
#include "platform/net/SendPath.h"

// A socket handle as the calling code stores it: an unsigned 32-bit number.
using SOCKET = unsigned int;

constexpr SOCKET INVALID_SOCKET = ~0u;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_BOTH = SHUT_RDWR;

#ifndef MAKEWORD
#define MAKEWORD(low, high) static_cast<WORD>(((high)&0xFF) << 8 | ((low)&0xFF))
#endif

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

// POSIX sockets need no library start-up: both succeed and do nothing else.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();

int closesocket(SOCKET s);

// Switches Nagle's algorithm off, so every send leaves at once; the result is ignored.
void SetNoDelay(SOCKET s);

// A poll entry, with fd, events and revents as the system's.
using WSAPOLLFD = pollfd;

// Waits up to ms milliseconds until one of the count entries is ready for its events. The number
// ready, 0 on time-out or when a signal cut the wait short, SOCKET_ERROR when the wait failed.
int WSAPoll(WSAPOLLFD* entries, size_t count, int ms);

// Sends all length bytes, as many calls as it takes; returns length, or SOCKET_ERROR when the
// connection failed or took no data for bound. Never raises SIGPIPE.
int SendAll(SOCKET s, const char* data, int length, std::chrono::milliseconds bound);

// One gather send that never waits: the pieces as one run of bytes, from byte skip on. Returns
// the bytes the system took now (0 when its buffer is full), or SOCKET_ERROR when the connection
// failed. Never raises SIGPIPE.
long SendSome(SOCKET s, const iovec* pieces, int count, size_t skip);

// What ReceiveSome returns once the peer has ended its side of the connection.
constexpr long kReceiveEnded = -2;

// Reads what the system holds now, at most length bytes, without waiting. Returns the bytes read
// (0 when none wait), kReceiveEnded when the peer has ended its side, or SOCKET_ERROR when the
// connection failed.
long ReceiveSome(SOCKET s, char* buffer, size_t length);

// The peer's IPv4 address in network byte order (of an IPv4 peer on a socket for both families
// too), or 0 when it cannot be had or the peer speaks IPv6.
uint32_t PeerAddress(SOCKET s);

// Bytes written to the connection that its peer has not yet acknowledged (SIOCOUTQ), or -1.
long UnsentBytes(SOCKET s);
// What the system knows of the connection's path to its peer (TCP_INFO); false when it cannot
// tell.
bool PathOf(SOCKET s, SendPath& path);
// Whether the peer reads: it has taken at least taken bytes in all, and still answers: it
// acknowledged something within the last withinMs, or it answered the last probe of its shut
// window and nothing waits to be sent again (TCP_INFO).
bool PeerReads(SOCKET s, long withinMs, long long taken);

// Reads and throws away what the peer has sent and the system holds now, without waiting, up to
// a bound; false when the connection has ended or failed. Linux answers the close of a socket
// with unread input by a reset, which throws away what is still on its way to the peer.
bool DiscardInput(SOCKET s);

// The orderly end of a connection: discards its unread input, sends the end of the stream after
// whatever the system still holds for the peer, and closes. The system delivers those bytes on
// its own after the close.
void CloseOrderly(SOCKET s);

namespace platform {

// A descriptor that a wait can watch beside sockets, set from any thread (an eventfd).
class WakeSignal {
public:
    WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // False when the system could not make one; Set and Clear then do nothing.
    bool Valid() const { return m_fd.Valid(); }
    // For POLLIN in a wait; readable while set.
    int Handle() const { return m_fd.Get(); }
    void Set();
    void Clear();

private:
    UniqueFd m_fd;
};

} // namespace platform
