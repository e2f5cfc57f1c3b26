// SPDX-License-Identifier: MIT
// Connected pairs of sockets on 127.0.0.1, made through a listener of their own.
#include "bench/support/Pairs.h"

#include "bench/support/Fail.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

Pairs ConnectPairs(int count, bool noDelay, bool request) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        Fail("listen on 127.0.0.1");
    }
    Pairs pairs;
    for (int i = 0; i < count; ++i) {
        const int reader = socket(AF_INET, SOCK_STREAM, 0);
        if (reader < 0 || connect(reader, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            Fail("connect to 127.0.0.1");
        }
        const char text[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (request &&
            send(reader, text, sizeof text - 1, MSG_NOSIGNAL) != ssize_t(sizeof text - 1)) {
            Fail("request");
        }
        const int sender = accept(listener, nullptr, nullptr);
        if (sender < 0) {
            Fail("accept");
        }
        if (noDelay) {
            int one = 1;
            setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        pairs.sending.push_back(static_cast<SOCKET>(sender));
        pairs.reading.push_back(reader);
    }
    close(listener);
    return pairs;
}

} // namespace bench
