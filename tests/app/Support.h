// SPDX-License-Identifier: MIT
// Helpers for the window tests: free ports in the window's range, a held port, a JPEG reader.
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
