// SPDX-License-Identifier: MIT
// Ports in the window's range for the window tests, and a small JPEG header reader.
#include "Support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds a fresh socket to port (0: the kernel's choice); the bound port, or 0 on failure.
uint16_t BindTo(int fd, uint16_t port) {
    sockaddr_in address = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The kernel picks first; its ephemeral ports usually lie above 32000, so then random ports of
// the range are tried until one binds.
int BindInRange(uint16_t& port) {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> candidates(10000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        const uint16_t wanted = attempt == 0 ? 0 : static_cast<uint16_t>(candidates(random));
        const uint16_t bound = BindTo(fd, wanted);
        if (bound >= 1024 && bound <= 32000) {
            port = bound;
            return fd;
        }
        close(fd);
    }
    return -1;
}

} // namespace

uint16_t FreePortInRange() {
    uint16_t port = 0;
    const int fd = BindInRange(port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

PortHolder::PortHolder() {
    m_fd = BindInRange(m_port);
    if (m_fd >= 0 && listen(m_fd, 4) != 0) {
        close(m_fd);
        m_fd = -1;
        m_port = 0;
    }
}

PortHolder::~PortHolder() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::optional<JpegInfo> InspectJpeg(const std::string& jpeg) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(jpeg.size() - 2) != 0xFF ||
        byte(jpeg.size() - 1) != 0xD9) {
        return std::nullopt;
    }
    JpegInfo info;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
        const int marker = byte(at + 1);
        const size_t length = byte(at + 2) << 8 | byte(at + 3);
        if (at + 2 + length > jpeg.size()) {
            return std::nullopt;
        }
        if (marker == 0xDB && info.firstQuantizer < 0) {
            info.firstQuantizer = byte(at + 5);
        } else if (marker == 0xC0) {
            info.height = byte(at + 5) << 8 | byte(at + 6);
            info.width = byte(at + 7) << 8 | byte(at + 8);
            info.components = byte(at + 9);
        } else if (marker == 0xDA) {
            return info;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

int ExpectedFirstQuantizer(int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    return std::clamp((16 * scale + 50) / 100, 1, 255);
}
