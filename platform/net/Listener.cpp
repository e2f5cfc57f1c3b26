// SPDX-License-Identifier: MIT
// Listener: the listening socket's creation, its waits and accepts, and its close.
#include "platform/net/Listener.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {

// Descriptors left for the rest of the program however many viewers come: for a settings save,
// the camera's controls, a browser started from the window, a new start.
constexpr int kHeadroom = 8;

UniqueFd OpenSpare() {
    return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Whether kHeadroom more descriptors could be opened now; copies of the spare, when there is one,
// are the cheapest to make.
bool LeavesHeadroom(const UniqueFd& spare) {
    // Closed as they go out of scope.
    UniqueFd probes[kHeadroom];
    int opened = 0;
    while (opened < kHeadroom &&
           (probes[opened] =
                spare.Valid() ? UniqueFd(fcntl(spare.Get(), F_DUPFD_CLOEXEC, 0)) : OpenSpare())
               .Valid()) {
        ++opened;
    }
    return opened == kHeadroom;
}

} // namespace

// What the viewer sent so far is read first: closing with unread bytes would reset the
// connection, and the viewer could lose the answer. Never waits: an answer that does not fit at
// once is not worth holding the accepting thread for.
void Listener::Answer(UniqueFd s) const {
    char request[1024];
    for (int i = 0; i < 8 && recv(s.Get(), request, sizeof request, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)!send(s.Get(), m_turnedAway.data(), m_turnedAway.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

Listener::~Listener() {
    Close();
}

bool Listener::Create(int family) {
    // Close-on-exec: a program started from the window must not inherit the listener, or the
    // port would stay taken after a stop.
    m_socket = static_cast<SOCKET>(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    const int fd = static_cast<int>(m_socket);
    if (family == AF_INET6) {
        // IPv4 peers too, as mapped addresses, on "::": one socket for both families.
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Never blocking in accept: the accepting thread waits in Wait, then takes every connection
    // that is waiting.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Without it Linux refuses the port for a minute after a stop, while old viewer connections
    // sit in TIME_WAIT; a port that another socket listens on is still refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    m_spare = OpenSpare();
    return true;
}

bool Listener::Bind(const sockaddr_in& address) {
    return Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool Listener::Bind(const sockaddr* address, socklen_t length) {
    return bind(static_cast<int>(m_socket), address, length) == 0;
}

bool Listener::Listen() {
    // Linux cuts the backlog down to its own maximum, so the largest int asks for that maximum.
    return listen(static_cast<int>(m_socket), INT_MAX) == 0;
}

bool Listener::Wait(int ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    pollfd listener{static_cast<int>(m_socket), POLLIN, 0};
    poll(&listener, 1, ms);
    return true;
}

SOCKET Listener::Accept() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_socket == INVALID_SOCKET) {
        return kNoneWaiting;
    }
    if (!m_spare.Valid()) {
        m_spare = OpenSpare();
    }
    for (;;) {
        const int s = accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (const std::optional<SOCKET> ended = AfterFailedAccept(errno)) {
                return *ended;
            }
        } else if (LeavesHeadroom(m_spare)) {
            return static_cast<SOCKET>(s);
        } else {
            // Taking this viewer would leave the rest of the program short of descriptors.
            Answer(UniqueFd(s));
        }
    }
}

std::optional<SOCKET> Listener::AfterFailedAccept(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
        // Interrupted, or a connection that was reset while it waited: try the next one.
        return std::nullopt;
    case EAGAIN:
        return kNoneWaiting;
    case EMFILE:
    case ENFILE:
        // Out of descriptors: answered, a viewer goes elsewhere instead of waiting in the
        // backlog, with no reply, for as long as the others stay.
        switch (TurnAway()) {
        case Turned::NoneWaiting:
            return kNoneWaiting;
        case Turned::NoRoom:
            return INVALID_SOCKET;
        default:
            return std::nullopt;
        }
    default:
        // After Close's shutdown, EINVAL.
        return error == EINVAL ? kNoneWaiting : INVALID_SOCKET;
    }
}

Listener::Turned Listener::TurnAway() {
    if (!m_spare.Valid()) {
        return Turned::NoRoom;
    }
    m_spare.Reset();
    const int s = accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (s >= 0) {
        Answer(UniqueFd(s));
    }
    // Another thread may have taken the freed number meanwhile: then there is no spare until
    // a later accept finds room for it.
    m_spare = OpenSpare();
    if (s >= 0) {
        return Turned::Away;
    }
    switch (error) {
    case EAGAIN:
        return Turned::NoneWaiting;
    case EINTR:
    case ECONNABORTED:
        return Turned::Again;
    default:
        // Still out of descriptors (another thread took the freed one), or shut down.
        return Turned::NoRoom;
    }
}

void Listener::Close() {
    if (m_socket == INVALID_SOCKET) {
        return;
    }
    // Closing a socket does not wake a wait or an accept on it on Linux; shutting it down does.
    shutdown(static_cast<int>(m_socket), SD_BOTH);
    std::lock_guard<std::mutex> lock(m_lock);
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    m_spare.Reset();
}

} // namespace platform
