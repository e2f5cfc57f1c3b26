// SPDX-License-Identifier: MIT
// CServer: socket, bind and listen, the accept loop and the listener's close.
#include "server/Server.h"

#include <climits>

#include <arpa/inet.h>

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

    m_socket = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
    if (m_socket == INVALID_SOCKET) {
        return;
    }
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

int CServer::Run() {
    while (!IsSignaled(1000)) {
        const SOCKET s = Accept();
        if (s == INVALID_SOCKET) {
            continue;
        }
        // Set before the connection joins, so each of a part's sends leaves at once.
        SetNoDelay(s);
        m_clients.Add(s);
    }
    return 0;
}

SOCKET CServer::Accept() {
    std::lock_guard<std::mutex> lock(m_listenerLock);
    if (m_socket == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(accept(static_cast<int>(m_socket), nullptr, nullptr));
}
