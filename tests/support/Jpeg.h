// SPDX-License-Identifier: MIT
// Test helpers over the real JPEG library: decoding what an encoder or a viewer got, its markers
// and what its headers say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Decoded {
    bool ok = false;
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0;
    bool progressive = true;
    bool sawJfif = false;
    int jfifMajor = 0, jfifMinor = 0;
    int densityUnit = -1, xDensity = 0, yDensity = 0;
    int hSamp[3] = {}, vSamp[3] = {};
    int firstQuantizer = 0; // the first entry of quantisation table 0, which follows the quality
    std::vector<uint8_t> pixels; // top-down; red, green, blue or one gray byte per pixel

    const uint8_t* Pixel(uint32_t x, uint32_t y) const {
        return &pixels[(size_t{y} * width + x) * components];
    }
};

// Decodes with the real library; a broken file gives ok false and the library's message instead
// of ending the test program.
Decoded Decode(const uint8_t* data, size_t size);
Decoded Decode(const std::string& jpeg);

// One marker segment before the scan data: the marker's second byte and its payload.
struct Segment {
    uint8_t marker = 0;
    std::vector<uint8_t> body;
};

struct Markers {
    bool ok = false;
    std::string error;
    std::vector<Segment> segments; // SOI first, the SOS header last
    bool endsWithEoi = false;
    bool restartInScan = false; // an RSTn marker inside the entropy-coded data
};

Markers ReadMarkers(const uint8_t* data, size_t size);

// What a JPEG's headers say about how it was encoded, read from its markers without decoding.
struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;      // 1 for grayscale, 3 for colour
    int firstQuantizer = -1; // the DC entry of the first quantisation table
};

// The headers of a whole JPEG (SOI first, EOI last); nothing when they do not read as one.
std::optional<JpegInfo> InspectJpeg(const std::string& jpeg);

// The DC entry that the IJG scaling gives the luminance table at quality (1 to 100).
int ExpectedFirstQuantizer(int quality);
