// SPDX-License-Identifier: MIT
// The connection's delivery rate from the kernel's TCP_INFO, whose full record only the kernel's
// own header describes (the C library's lacks the newer fields, and the two cannot be mixed).
#include <cstddef>
#include <cstdint>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

long long TcpDeliveryRate(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
        return -1;
    }
    return static_cast<long long>(info.tcpi_delivery_rate);
}
