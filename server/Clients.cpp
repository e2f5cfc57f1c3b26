// SPDX-License-Identifier: MIT
// CClients: the response head, the parts of the stream, dropping and closing connections.
#include "server/Clients.h"

#include <cstdio>
#include <new>

namespace {

const char kHead[] = "HTTP/1.1 200 OK\r\n"
                     "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
                     "\r\n";
static_assert(sizeof kHead - 1 == 83);

const char kPartFormat[] = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\n\r\n";

// One buffer for the whole program: there is only ever one client set, and it formats here
// only under its lock. The longest header, with a ten-digit length, takes 70 bytes and its NUL.
char partHeader[72];

void Drop(SOCKET s) {
    shutdown(static_cast<int>(s), SD_BOTH);
    closesocket(s);
}

} // namespace

CClients::CClients() = default;

CClients::~CClients() {
    CloseAll();
}

void CClients::Add(SOCKET s) {
    Lock();
    if (SendAll(s, kHead, sizeof kHead - 1) == SOCKET_ERROR) {
        Drop(s);
    } else {
        try {
            m_sockets.push_back(s);
        } catch (const std::bad_alloc&) {
            // The set cannot hold it, so nothing would ever close it: close it now.
            Drop(s);
        }
    }
    Unlock();
}

void CClients::Broadcast(const char* data, int length) {
    // A negative length is no frame; formatted as unsigned it would promise gigabytes.
    if (length < 0 || (data == nullptr && length > 0)) {
        return;
    }
    Lock();
    size_t place = 0;
    while (place < m_sockets.size()) {
        const SOCKET s = m_sockets[place];
        if (SendPart(s, data, length) == SOCKET_ERROR) {
            Drop(s);
            // The later connections move down one place: the walk stays where it is.
            m_sockets.erase(m_sockets.begin() + static_cast<std::ptrdiff_t>(place));
        } else {
            ++place;
        }
    }
    Unlock();
}

// Each send is bounded (SendAll): a viewer that takes nothing for two seconds fails here and is
// dropped, instead of stalling every viewer and the camera under the lock.
int CClients::SendPart(SOCKET s, const char* data, int length) {
    const int headerLength =
        std::snprintf(partHeader, sizeof partHeader, kPartFormat, static_cast<unsigned>(length));
    if (SendAll(s, partHeader, headerLength) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    if (SendAll(s, data, length) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    return SendAll(s, "\r\n", 2);
}

void CClients::CloseAll() {
    Lock();
    while (!m_sockets.empty()) {
        const SOCKET s = m_sockets.front();
        m_sockets.erase(m_sockets.begin());
        Drop(s);
    }
    Unlock();
}
