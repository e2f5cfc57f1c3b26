// SPDX-License-Identifier: MIT
// Two rows of BGR to the JPEG library's YCbCr in one pass: luma for both rows and the chroma of
// the pair already averaged 2 x 2, with the library's own integer arithmetic and rounding, so the
// file stays the same byte for byte as when the library converts and downsamples itself.
#pragma once

#include <cstdint>

namespace encode {

// Writes lumaWidth luma samples of each row and chromaWidth samples of each chroma plane, from
// width pixels; beyond the last pixel, the last one stands in, as the library pads its edge.
void BgrPairToYcc(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop,
                  uint8_t* yBottom, int lumaWidth, uint8_t* cb, uint8_t* cr, int chromaWidth);

} // namespace encode
