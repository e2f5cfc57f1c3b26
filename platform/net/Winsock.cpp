// SPDX-License-Identifier: MIT
// The socket layer's functions over POSIX calls.
#include "platform/net/Winsock.h"

#include <cstring>

#include <cerrno>
#include <chrono>

#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/net/TcpInfo.h"

int WSAStartup(WORD version, WSADATA* data) {
    if (data != nullptr) {
        data->wVersion = version;
        data->wHighVersion = version;
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int closesocket(SOCKET s) {
    return close(static_cast<int>(s));
}

void SetNoDelay(SOCKET s) {
    int one = 1;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int WSAPoll(WSAPOLLFD* entries, size_t count, int ms) {
    const int ready = poll(entries, static_cast<nfds_t>(count), ms);
    if (ready < 0) {
        return errno == EINTR ? 0 : SOCKET_ERROR;
    }
    return ready;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the connection can take more data; false when the deadline passes without that, or
// on an error of the wait itself.
bool WaitWritable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0) {
            // Writable, or failed: the next send tells which.
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

int SendAll(SOCKET s, const char* data, int length, std::chrono::milliseconds bound) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return SOCKET_ERROR;
    }
    const int fd = static_cast<int>(s);
    auto deadline = Clock::now() + bound;
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone away raises SIGPIPE on Linux otherwise. MSG_DONTWAIT:
        // the wait for room happens in poll, whose deadline moves with every bit of progress, so
        // only a peer that takes nothing for the whole bound fails (SO_SNDTIMEO would bound each
        // call, progress or not).
        const ssize_t n =
            send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            deadline = Clock::now() + bound;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd, deadline)) {
                return SOCKET_ERROR;
            }
        } else {
            return SOCKET_ERROR;
        }
    }
    return length;
}

long SendSome(SOCKET s, const iovec* pieces, int count, size_t skip) {
    // At most the three pieces of a part, and the head: a small fixed array, nothing allocated.
    constexpr int kMostPieces = 8;
    if (count < 0 || count > kMostPieces || (pieces == nullptr && count > 0)) {
        return SOCKET_ERROR;
    }
    iovec rest[kMostPieces];
    int left = 0;
    for (int i = 0; i < count; ++i) {
        if (skip >= pieces[i].iov_len) {
            skip -= pieces[i].iov_len;
            continue;
        }
        rest[left].iov_base = static_cast<char*>(pieces[i].iov_base) + skip;
        rest[left].iov_len = pieces[i].iov_len - skip;
        skip = 0;
        ++left;
    }
    if (left == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = rest;
    message.msg_iovlen = static_cast<size_t>(left);
    for (;;) {
        // MSG_DONTWAIT: the caller waits for room itself, for many connections at once.
        const ssize_t n = sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_ERROR;
    }
}

long ReceiveSome(SOCKET s, char* buffer, size_t length) {
    for (;;) {
        const ssize_t n = recv(static_cast<int>(s), buffer, length, MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<long>(n);
        }
        if (n == 0) {
            return length == 0 ? 0 : kReceiveEnded;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_ERROR;
    }
}

uint32_t PeerAddress(SOCKET s) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return 0;
    }
    if (peer.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
    }
    // An IPv4 peer of a listener for both families comes as ::ffff:a.b.c.d.
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (peer.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t v4 = 0;
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return v4;
    }
    return 0;
}

long UnsentBytes(SOCKET s) {
    int queued = 0;
    if (ioctl(static_cast<int>(s), SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    return queued;
}

bool PathOf(SOCKET s, SendPath& path) {
    return TcpPath(static_cast<int>(s), path);
}

bool PeerReads(SOCKET s, long withinMs, long long taken) {
    return TcpPeerReads(static_cast<int>(s), withinMs, taken);
}

bool DiscardInput(SOCKET s) {
    // A request head and then some: a peer that keeps sending is not read for ever here.
    constexpr size_t kMost = 64 * 1024;
    char sink[4096];
    for (size_t taken = 0; taken < kMost;) {
        const ssize_t n = recv(static_cast<int>(s), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

void CloseOrderly(SOCKET s) {
    DiscardInput(s);
    shutdown(static_cast<int>(s), SHUT_WR);
    closesocket(s);
}

namespace platform {

WakeSignal::WakeSignal() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::Set() {
    if (m_fd.Valid()) {
        const uint64_t one = 1;
        // Full only after 2^64 - 2 sets without a clear: it is set either way.
        [[maybe_unused]] const ssize_t n = write(m_fd.Get(), &one, sizeof one);
    }
}

void WakeSignal::Clear() {
    if (m_fd.Valid()) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(m_fd.Get(), &count, sizeof count);
    }
}

} // namespace platform
