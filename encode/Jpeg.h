// SPDX-License-Identifier: MIT
// CJpeg: one captured BGR frame, bottom-up, encoded as one baseline JPEG file in memory.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// One object per frame: set the options, call Compress once, read m_data and m_size, delete.
class CJpeg {
public:
    CJpeg() = default;
    virtual ~CJpeg();

    CJpeg(const CJpeg&) = delete;
    CJpeg& operator=(const CJpeg&) = delete;

    // Encodes width x height pixels of blue, green, red bytes whose first row in memory is the
    // bottom of the picture. Both sizes are at least 1. A library error, running out of memory
    // included, prints the library's message and ends the process with status 1.
    void Compress(const unsigned char* pixels, uint32_t width, uint32_t height);

    int32_t m_quality = 75;  // handed to jpeg_set_quality; the library limits it to 1..100
    int32_t m_smoothing = 0; // the library's smoothing_factor, stored unchanged
    int32_t m_gray = 0;      // exactly 1 selects a grayscale JPEG
    // The JPEG file: a malloc block owned by this object, of which the first m_size bytes count.
    unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
};

// Attaches to a compressor that is created and not yet started a destination that collects its
// output in one malloc block, grown in chunks of 65535 bytes, stored in data and size. The block
// belongs to the caller; data and size must outlive the compression.
void SetMemoryDestination(j_compress_ptr cinfo, unsigned char*& data, uint32_t& size);
