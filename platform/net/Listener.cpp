// SPDX-License-Identifier: MIT
// Listener: the listening socket's creation, its waits and accepts, and its close.
#include "platform/net/Listener.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>

namespace platform {

Listener::~Listener() {
    Close();
}

bool Listener::Create() {
    // Close-on-exec: a program started from the window must not inherit the listener, or the
    // port would stay taken after a stop.
    m_socket = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    const int fd = static_cast<int>(m_socket);
    // Never blocking in accept: the accepting thread waits in Wait, then takes every connection
    // that is waiting.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Without it Linux refuses the port for a minute after a stop, while old viewer connections
    // sit in TIME_WAIT; a port that another socket listens on is still refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return true;
}

bool Listener::Bind(const sockaddr_in& address) {
    return bind(static_cast<int>(m_socket), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0;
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
    for (;;) {
        const int s = accept4(static_cast<int>(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            return static_cast<SOCKET>(s);
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
            // Interrupted, or a connection that was reset while it waited: try the next one.
            continue;
        case EAGAIN:
            return kNoneWaiting;
        default:
            // After Close's shutdown, EINVAL.
            return errno == EINVAL ? kNoneWaiting : INVALID_SOCKET;
        }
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
}

} // namespace platform
