// SPDX-License-Identifier: MIT
// Loopback helpers for the window tests over POSIX sockets, and a small JPEG header reader.
#include "Viewer.h"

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

bool PortRefuses(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    return refused;
}

Viewer::Viewer(uint16_t port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

Viewer::~Viewer() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

long Viewer::ReadSome(char* data, size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return -1;
        }
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        const ssize_t got = recv(m_fd, data, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 ? 0 : got; // a reset ends the stream like a close
    }
}

std::optional<std::string> Viewer::Read(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (m_pending.size() < count) {
        const long got = ReadSome(buffer, sizeof buffer, deadline);
        if (got <= 0) {
            return std::nullopt;
        }
        m_pending.append(buffer, static_cast<size_t>(got));
    }
    std::string result = m_pending.substr(0, count);
    m_pending.erase(0, count);
    return result;
}

std::optional<std::string> Viewer::ReadPart(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string prefix = "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    char buffer[65536];
    size_t end;
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        const long got = ReadSome(buffer, sizeof buffer, deadline);
        if (got <= 0 || m_pending.size() > 4096) {
            return std::nullopt;
        }
        m_pending.append(buffer, static_cast<size_t>(got));
    }
    if (m_pending.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string digits = m_pending.substr(prefix.size(), end - prefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        return std::nullopt;
    }
    m_pending.erase(0, end + 4);
    const size_t length = std::stoul(digits);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto body = Read(length + 2, std::max(left, std::chrono::milliseconds(1)));
    if (!body || body->compare(length, 2, "\r\n") != 0) {
        return std::nullopt;
    }
    body->resize(length);
    return body;
}

bool Viewer::Silent(std::chrono::milliseconds quiet) {
    if (!m_pending.empty()) {
        return false;
    }
    char byte;
    return ReadSome(&byte, 1, Clock::now() + quiet) < 0;
}

bool Viewer::Closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const long got = ReadSome(buffer, sizeof buffer, deadline);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return false;
        }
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
