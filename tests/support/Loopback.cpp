// SPDX-License-Identifier: MIT
// Test helpers on 127.0.0.1: connecting, reading parts, resets, the test's own listener.
#include "support/Loopback.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

namespace loopback {

const std::string kHead = "HTTP/1.1 200 OK\r\n"
                          "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
                          "\r\n";

std::string PartBytes(const std::string& jpeg) {
    return "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n";
}

std::string Frame(size_t length, int seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7919) % 251);
    }
    return bytes;
}

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// address:port as a socket address of either family; its length, 0 for no address.
socklen_t Address(const std::string& address, int port, sockaddr_storage& to) {
    to = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    return 0;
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
// the window's range are tried until one binds.
platform::UniqueFd BindInRange(uint16_t& port) {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> candidates(10000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        if (!fd.Valid()) {
            return fd;
        }
        const uint16_t wanted = attempt == 0 ? 0 : static_cast<uint16_t>(candidates(random));
        const uint16_t bound = BindTo(fd.Get(), wanted);
        if (bound >= 1024 && bound <= 32000) {
            port = bound;
            return fd;
        }
    }
    return platform::UniqueFd();
}

int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Viewer::Viewer(int port, int receiveBuffer) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
    if (!m_fd.Valid()) {
        return;
    }
    if (receiveBuffer > 0) {
        setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in address = Loopback(port);
    if (connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_fd.Reset();
    }
}

Viewer::Viewer(const std::string& address, int port) {
    sockaddr_storage to{};
    const socklen_t length = Address(address, port, to);
    if (length == 0) {
        return;
    }
    m_fd = platform::UniqueFd(socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_fd.Valid() && connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        m_fd.Reset();
    }
}

Viewer::Viewer(Viewer&& other) noexcept = default;

Viewer::~Viewer() = default;

bool Viewer::Send(const std::string& bytes) {
    // A request is a few hundred bytes: a bound this wide is only met by a server that reads none.
    constexpr std::chrono::seconds kBound(10);
    return m_fd.Valid() && SendAll(static_cast<SOCKET>(m_fd.Get()), bytes.data(),
                                   static_cast<int>(bytes.size()), kBound) != SOCKET_ERROR;
}

bool Viewer::Fill(std::chrono::steady_clock::time_point deadline) {
    if (!m_fd.Valid()) {
        return false;
    }
    pollfd p{m_fd.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, Remaining(deadline));
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = recv(m_fd.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> Viewer::Read(size_t n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_buffer.size() < n) {
        if (!Fill(deadline)) {
            return std::nullopt;
        }
    }
    std::string out = m_buffer.substr(0, n);
    m_buffer.erase(0, n);
    return out;
}

std::optional<std::string> Viewer::ReadPart(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    static const std::string prefix =
        "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) {
            return std::nullopt;
        }
    }
    if (m_buffer.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string digits = m_buffer.substr(prefix.size(), end - prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    const size_t length = std::stoul(digits);
    m_buffer.erase(0, end + 4);
    auto body = Read(length + 2, Remaining(deadline));
    if (!body || body->compare(length, 2, "\r\n") != 0) {
        return std::nullopt;
    }
    body->resize(length);
    return body;
}

std::optional<std::string> Viewer::ReadAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_fd.Valid()) {
        pollfd p{m_fd.Get(), POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline)) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = recv(m_fd.Get(), chunk, sizeof chunk, 0);
        if (n == 0) {
            return std::exchange(m_buffer, std::string());
        }
        if (n < 0) {
            return std::nullopt;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
}

bool Viewer::ReadToEnd(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    m_buffer.clear();
    while (m_fd.Valid()) {
        pollfd p{m_fd.Get(), POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline)) <= 0) {
            return false;
        }
        char chunk[65536];
        if (recv(m_fd.Get(), chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
    return false;
}

bool Viewer::Quiet(int timeoutMs) {
    if (!m_buffer.empty()) {
        return false;
    }
    pollfd p{m_fd.Get(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

void Viewer::Reset() {
    if (!m_fd.Valid()) {
        return;
    }
    // A zero linger time turns the close into a reset.
    linger hard{1, 0};
    setsockopt(m_fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    m_fd.Reset();
}

Viewer Asking(int port) {
    Viewer viewer(port);
    viewer.Send("GET / HTTP/1.1\r\nHost: camera\r\n\r\n");
    return viewer;
}

Viewer Asking(const std::string& address, int port) {
    Viewer viewer(address, port);
    viewer.Send("GET / HTTP/1.1\r\nHost: camera\r\n\r\n");
    return viewer;
}

int FreePort() {
    return Listener().Port();
}

uint16_t FreePortInRange() {
    uint16_t port = 0;
    BindInRange(port);
    return port;
}

PortHolder::PortHolder() {
    m_fd = BindInRange(m_port);
    if (m_fd.Valid() && listen(m_fd.Get(), 4) != 0) {
        m_fd.Reset();
        m_port = 0;
    }
}

PortHolder::~PortHolder() = default;

bool Refused(int port) {
    const platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = Loopback(port);
    return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
}

bool Connects(const char* address, int port) {
    sockaddr_storage to{};
    const socklen_t length = Address(address, port, to);
    const platform::UniqueFd fd(length == 0 ? -1
                                            : socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.Valid() && connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), length) == 0;
}

Listener::Listener() : m_fd(socket(AF_INET, SOCK_STREAM, 0)), m_port(0) {
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (!m_fd.Valid() ||
        bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_fd.Get(), 64) != 0 ||
        getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
}

Listener::~Listener() = default;

std::pair<SOCKET, Viewer> Listener::Pair(int receiveBuffer) {
    Viewer viewer(m_port, receiveBuffer);
    const int accepted = accept(m_fd.Get(), nullptr, nullptr);
    if (!viewer.Connected() || accepted < 0) {
        throw std::runtime_error("cannot connect on 127.0.0.1");
    }
    return {static_cast<SOCKET>(accepted), std::move(viewer)};
}

bool WaitForReset(SOCKET s, int timeoutMs) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    return (p.revents & (POLLERR | POLLHUP)) != 0 || (p.revents & POLLIN) != 0;
}

} // namespace loopback
