// SPDX-License-Identifier: MIT
// Test helpers of the encoder over the real JPEG library: frames and a reference encode.
#include "JpegCheck.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

RawFrame UniformFrame(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (size_t i = 0; i < frame.bgr.size(); i += 3) {
        frame.bgr[i] = b;
        frame.bgr[i + 1] = g;
        frame.bgr[i + 2] = r;
    }
    return frame;
}

RawFrame NoiseFrame(uint32_t width, uint32_t height, uint32_t seed) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : frame.bgr) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return frame;
}

RawFrame PatternFrame(uint32_t width, uint32_t height) {
    RawFrame frame{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame.bgr[(size_t{y} * width + x) * 3];
            const bool stripe = ((x + y) / 2) % 2 == 0;
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(stripe ? 200 : 40);
            p[2] = static_cast<uint8_t>(y * 255 / height);
        }
    }
    return frame;
}

std::vector<uint8_t> ReferenceEncode(const RawFrame& frame, const EncodeOptions& options) {
    const size_t stride = size_t{frame.width} * 3;
    std::vector<uint8_t> rgb(frame.bgr.size());
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* from = &frame.bgr[(frame.height - 1 - y) * stride];
        uint8_t* to = &rgb[y * stride];
        for (size_t i = 0; i < stride; i += 3) {
            to[i] = from[i + 2];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i];
        }
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = frame.width;
    cinfo.image_height = frame.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.smoothing_factor = options.smoothing;
    if (options.gray) {
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[cinfo.next_scanline * stride];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}
