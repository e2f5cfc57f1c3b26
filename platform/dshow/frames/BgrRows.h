// SPDX-License-Identifier: MIT
// Rows of YUV straight into BGR in one pass: the colour matrix and the 24-bit packing in
// registers, with no 32-bit row between them. libyuv's own RGB24 rows go through an ARGB row.
#pragma once

#include <cstdint>

namespace libyuv {
struct YuvConstants;
}

namespace platform::dshow {

// True when this processor runs the one-pass rows; otherwise the frame path keeps libyuv's.
bool HasBgrRows();

// Each writes width BGR pixels at out with libyuv's arithmetic for the matrix, so a row matches
// libyuv's own conversion byte for byte. u and v (or uv) hold one sample (pair) per two pixels.
void PackedToBgrRow(const uint8_t* packed, bool uyvy, uint8_t* out,
                    const libyuv::YuvConstants* matrix, int width);
void PlanarToBgrRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out,
                    const libyuv::YuvConstants* matrix, int width);
void SemiPlanarToBgrRow(const uint8_t* y, const uint8_t* uv, uint8_t* out,
                        const libyuv::YuvConstants* matrix, int width);

} // namespace platform::dshow
