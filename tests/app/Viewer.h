// SPDX-License-Identifier: MIT
// Loopback helpers for the window tests: free ports in the window's range, a held port, a viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A port below the window's limit of 32000 that nothing listens on at the moment of asking.
uint16_t FreePortInRange();

// A listening socket on 127.0.0.1 that holds a port in the window's range until destroyed.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// True when a connection to 127.0.0.1:port is refused.
bool PortRefuses(uint16_t port);

// A plain TCP client reading the stream; every read is bounded by timeout.
class Viewer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Viewer(uint16_t port);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool connected() const { return m_fd >= 0; }
    // Exactly count bytes, or nothing when the stream ends or the time runs out.
    std::optional<std::string> Read(size_t count, std::chrono::milliseconds timeout);
    // The next part's JPEG bytes, checked against its header; nothing on any fault.
    std::optional<std::string> ReadPart(std::chrono::milliseconds timeout);
    // True when no byte arrives within quiet.
    bool Silent(std::chrono::milliseconds quiet);
    // True when the server closes the connection within timeout (bytes on the way are skipped).
    bool Closed(std::chrono::milliseconds timeout);

private:
    // One recv that waits at most until deadline; 0 at the end of the stream, -1 on time-out.
    long ReadSome(char* data, size_t size, Clock::time_point deadline);

    int m_fd = -1;
    std::string m_pending;
};

// What a JPEG's headers say about how it was encoded.
struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;      // 1 for grayscale, 3 for colour
    int firstQuantizer = -1; // the DC entry of the first quantisation table
};

std::optional<JpegInfo> InspectJpeg(const std::string& jpeg);

// The DC entry that the IJG scaling gives the luminance table at quality (1 to 100).
int ExpectedFirstQuantizer(int quality);
