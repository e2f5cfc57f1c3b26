// SPDX-License-Identifier: MIT
// The connection's delivery rate and whether its peer reads, from the kernel's TCP_INFO, whose full
// record only the kernel's own header describes (the C library's lacks the newer fields, and the
// two cannot be mixed).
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

bool TcpPeerReads(int fd, long withinMs, long long taken) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
        info.tcpi_bytes_acked < static_cast<unsigned long long>(taken)) {
        return false;
    }
    if (info.tcpi_last_ack_recv < static_cast<unsigned long>(withinMs)) {
        return true;
    }
    // A shut window's probes come ever further apart while answered: the last one answered (at
    // most the one in flight unanswered) and no data lost on the way.
    return info.tcpi_probes <= 1 && info.tcpi_retransmits == 0;
}
