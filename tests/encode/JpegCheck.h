// SPDX-License-Identifier: MIT
// Test helpers of the encoder: raw frames and a reference encode over the real library; decoding
// and markers come from the tests' support library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/Jpeg.h"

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
