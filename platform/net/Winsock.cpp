// SPDX-License-Identifier: MIT
// The socket layer's functions over POSIX calls.
#include "platform/net/Winsock.h"

#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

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

int SetSendBound(SOCKET s) {
    // SO_SNDTIMEO bounds each blocked send call; SendAll starts a new call after every bit of
    // progress, so the bound applies to the time without progress.
    timeval bound{};
    bound.tv_sec = kSendBoundMs / 1000;
    bound.tv_usec = (kSendBoundMs % 1000) * 1000;
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0
               ? 0
               : SOCKET_ERROR;
}

int SendAll(SOCKET s, const char* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return SOCKET_ERROR;
    }
    int sent = 0;
    while (sent < length) {
        // A peer that has gone away raises SIGPIPE on Linux unless the send says otherwise.
        const ssize_t n = send(static_cast<int>(s), data + sent, static_cast<size_t>(length - sent),
                               MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN here means the send bound ran out with nothing taken.
            return SOCKET_ERROR;
        }
        sent += static_cast<int>(n);
    }
    return length;
}
