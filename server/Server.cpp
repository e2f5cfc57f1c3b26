// SPDX-License-Identifier: MIT
// CServer: socket, bind and listen, the accept loop and the listener's close.
#include "server/Server.h"

#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

namespace {

void SetNoDelay(SOCKET s) {
    int one = 1;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

CServer::CServer(int port) : m_socket(INVALID_SOCKET), m_address{}, m_listening(0) {
    m_address.sin_family = AF_INET;
    m_address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    m_address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 would have the system pick a port that nobody is shown: no server at all.
    if (m_address.sin_port == 0) {
        return;
    }

    // Close-on-exec: a browser started from the window must not inherit the listener, or the
    // port would stay taken after a stop.
    m_socket = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_socket == INVALID_SOCKET) {
        return;
    }
    // Never blocking in accept: the loop waits in poll and then takes every connection waiting.
    fcntl(static_cast<int>(m_socket), F_SETFL, O_NONBLOCK);
    SetNoDelay(m_socket);
    // Without it Linux refuses the port for a minute after a stop, while old viewer connections
    // sit in TIME_WAIT; a port that another socket listens on is still refused.
    int one = 1;
    setsockopt(static_cast<int>(m_socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // TCP options 8 and 4 are not set: on Linux they are TCP_LINGER2 and TCP_KEEPIDLE.

    if (bind(static_cast<int>(m_socket), reinterpret_cast<const sockaddr*>(&m_address),
             sizeof m_address) != 0) {
        return;
    }
    // Linux cuts the backlog down to its own maximum, so the largest int asks for that maximum.
    if (listen(static_cast<int>(m_socket), INT_MAX) != 0) {
        return;
    }
    m_listening = 1;
    // A server that cannot accept must not pass for one that listens.
    if (!Start(0)) {
        m_listening = 0;
    }
}

CServer::~CServer() {
    // Run uses m_clients and m_socket: the thread must end before they go. The closed listener
    // and the send bound make it end within moments.
    Join();
}

void CServer::CloseListener() {
    if (m_socket == INVALID_SOCKET) {
        return;
    }
    // Closing a socket does not wake an accept blocked on it on Linux; shutting it down does.
    shutdown(static_cast<int>(m_socket), SD_BOTH);
    std::lock_guard<std::mutex> lock(m_listenerLock);
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
}

void CServer::Broadcast(const char* data, int length) {
    m_clients.Broadcast(data, length);
}

// Every waiting connection is taken at once; with none waiting, the loop sleeps in poll on the
// listener, which the stop protocol's shutdown wakes, and looks at the stop event at least once
// a second.
int CServer::Run() {
    while (!IsSignaled(0)) {
        switch (const SOCKET s = Accept(); s) {
        case kNoneWaiting:
            WaitForViewer(1000);
            break;
        case INVALID_SOCKET:
            // Out of descriptors or memory: the connection stays in the backlog, and polling at
            // once would only spin until it can be taken.
            IsSignaled(100);
            break;
        default:
            // Set before the connection joins, so each part leaves at once.
            SetNoDelay(s);
            m_clients.Add(s);
        }
    }
    return 0;
}

SOCKET CServer::Accept() {
    std::lock_guard<std::mutex> lock(m_listenerLock);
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
            // After the stop protocol's shutdown, EINVAL; the loop then finds the event set.
            return errno == EINVAL ? kNoneWaiting : INVALID_SOCKET;
        }
    }
}

void CServer::WaitForViewer(int ms) {
    std::unique_lock<std::mutex> lock(m_listenerLock);
    if (m_socket == INVALID_SOCKET) {
        // Closed without the event (not the stop protocol): nothing to wait on but the event.
        lock.unlock();
        IsSignaled(static_cast<unsigned>(ms));
        return;
    }
    pollfd listener{static_cast<int>(m_socket), POLLIN, 0};
    poll(&listener, 1, ms);
}
