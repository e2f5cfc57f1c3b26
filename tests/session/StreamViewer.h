// SPDX-License-Identifier: MIT
// A viewer of the Motion JPEG stream for tests: connects on 127.0.0.1 and reads parts with
// time-outs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class StreamViewer {
public:
    explicit StreamViewer(int port);
    ~StreamViewer();
    StreamViewer(const StreamViewer&) = delete;
    StreamViewer& operator=(const StreamViewer&) = delete;

    bool Connected() const { return m_fd >= 0; }
    // The first 83 bytes of the stream.
    bool ReadHead(std::string& head, int timeoutMs);
    // The next part's JPEG bytes; false on a malformed part, time-out or end of stream.
    bool ReadPart(std::vector<uint8_t>& jpeg, int timeoutMs);
    // True when the server ends the connection within the time (bytes still in flight are skipped).
    bool WaitClosed(int timeoutMs);
    // True when no byte arrives within the time.
    bool Quiet(int timeoutMs);

private:
    bool ReadExactly(void* data, size_t size, int timeoutMs);
    bool ReadLine(std::string& line, int timeoutMs);

    int m_fd = -1;
};

// Whether a TCP connection to 127.0.0.1:port is refused.
bool ConnectionRefused(int port);

// A port that nothing listens on right now.
int FreePort();

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int components = 0;
    int lumaQuant0 = 0;          // first entry of quantisation table 0
    std::vector<uint8_t> pixels; // rows top-down, RGB or gray
};

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedJpeg& out);
