// SPDX-License-Identifier: MIT
// Test helpers: raw frames, a reference encode, a decoder and a marker reader over the real
// library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A raw frame as the camera delivers it: blue, green, red bytes, first row the bottom of the
// picture.
struct RawFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgr;
};

RawFrame UniformFrame(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r);
// Pseudo-random pixels: they compress badly, so small frames still give large files.
RawFrame NoiseFrame(uint32_t width, uint32_t height, uint32_t seed = 1);
// Smooth gradients with fine stripes: a picture where smoothing visibly changes the file.
RawFrame PatternFrame(uint32_t width, uint32_t height);

struct EncodeOptions {
    int quality = 75;
    int smoothing = 0;
    bool gray = false;
};

// The same picture encoded the library's plain way: rows turned top-down and into red, green, blue
// order, JCS_RGB input, the library's own memory destination.
std::vector<uint8_t> ReferenceEncode(const RawFrame& frame, const EncodeOptions& options);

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
    std::vector<uint8_t> pixels; // top-down; red, green, blue or one gray byte per pixel

    const uint8_t* Pixel(uint32_t x, uint32_t y) const {
        return &pixels[(size_t{y} * width + x) * components];
    }
};

Decoded Decode(const uint8_t* data, size_t size);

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
