// SPDX-License-Identifier: MIT
// Decodes a JPEG that a viewer received, with the real library, into what a person would see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int components = 0;
    int lumaQuant0 = 0;          // first entry of quantisation table 0, which follows the quality
    std::vector<uint8_t> pixels; // rows top-down, RGB or gray
};

bool DecodeJpeg(const std::string& jpeg, DecodedJpeg& out);
