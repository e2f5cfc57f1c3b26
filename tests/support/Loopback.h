// SPDX-License-Identifier: MIT
// Test helpers on 127.0.0.1: viewers that read the stream, and a listener that hands out pairs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/FileDescriptor.h"
#include "platform/net/Winsock.h"

namespace loopback {

extern const std::string kHead;

// The part that a frame of these bytes must become on the wire.
std::string PartBytes(const std::string& jpeg);
// A frame whose bytes differ from one position and one frame to the next.
std::string Frame(size_t length, int seed);
// A port that nothing on 127.0.0.1 uses at this moment.
int FreePort();
// The same below the window's limit of 32000, for the window's port box.
uint16_t FreePortInRange();
// Whether a connection to 127.0.0.1:port is refused (nothing listens there).
bool Refused(int port);
// Whether a connection to address:port (IPv4 or IPv6) is taken; the loopback answers on all of
// 127/8 here.
bool Connects(const char* address, int port);

class Viewer {
public:
    // Connects to 127.0.0.1:port; receiveBuffer > 0 shrinks the receive buffer first.
    explicit Viewer(int port, int receiveBuffer = 0);
    // Connects to address:port, IPv4 ("127.0.0.1") or IPv6 ("::1").
    Viewer(const std::string& address, int port);
    Viewer(Viewer&& other) noexcept;
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    ~Viewer();

    bool Connected() const { return m_fd.Valid(); }
    bool Send(const std::string& bytes);
    // Exactly n bytes, or nothing when the connection ends or the time runs out first.
    std::optional<std::string> Read(size_t n, int timeoutMs = 10000);
    // The next part's JPEG bytes, after checking its header and closing CR LF.
    std::optional<std::string> ReadPart(int timeoutMs = 10000);
    // Every byte until the peer's orderly end; nothing on a reset or when the time runs out.
    std::optional<std::string> ReadAll(int timeoutMs = 10000);
    // True when the connection ends (end of stream or reset) within the time; data is dropped.
    bool ReadToEnd(int timeoutMs = 10000);
    // True when no byte arrives within the time.
    bool Quiet(int timeoutMs);
    // Closes with a reset instead of an orderly end.
    void Reset();

private:
    // Appends what arrives within the time; false on end, reset or time-out.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    platform::UniqueFd m_fd;
    std::string m_buffer;
};

// A viewer of 127.0.0.1:port that has sent its request for the stream, as a browser does: it is
// answered at once, not when the server's wait for a request is up.
Viewer Asking(int port);
Viewer Asking(const std::string& address, int port);

// A listener of the test's own, so the client set can be fed without the server's accept pace.
class Listener {
public:
    Listener();
    ~Listener();
    int Port() const { return m_port; }
    // A connected pair: the accepted end for the set, and the viewer at the other end.
    std::pair<SOCKET, Viewer> Pair(int receiveBuffer = 0);

private:
    platform::UniqueFd m_fd;
    int m_port;
};

// A listening socket on 127.0.0.1 that holds a port in the window's range until destroyed; port()
// is 0 when none could be had.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    uint16_t port() const { return m_port; }

private:
    platform::UniqueFd m_fd;
    uint16_t m_port = 0;
};

// Waits until the peer's reset has reached the accepted end s, so a send on it will fail.
bool WaitForReset(SOCKET s, int timeoutMs = 5000);

} // namespace loopback
