// SPDX-License-Identifier: MIT
// A connection's path, and whether its peer reads, as the kernel's TCP_INFO tells them, whose full
// record only the kernel's own header describes (the C library's lacks the newer fields, and the
// two cannot be mixed).
#include "platform/net/TcpInfo.h"

#include <cstddef>
#include <cstdint>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool TcpPath(int fd, SendPath& path) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) {
        return false;
    }
    path.notSent = static_cast<long>(info.tcpi_notsent_bytes);
    path.rate = static_cast<long long>(info.tcpi_delivery_rate);
    path.appLimited = info.tcpi_delivery_rate_app_limited != 0;
    // The kernel's "none seen yet" is all ones.
    path.minRttUs = info.tcpi_min_rtt == UINT32_MAX ? -1 : static_cast<long>(info.tcpi_min_rtt);
    path.rttUs = static_cast<long>(info.tcpi_rtt);
    return true;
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
