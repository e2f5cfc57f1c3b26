// SPDX-License-Identifier: MIT
// A realistic raw camera frame for benchmarks: textured BGR, rows bottom-up, as capture delivers.
#pragma once

#include <cstdint>
#include <vector>

// width x height pixels of blue, green, red bytes, first row the bottom of the picture, no fill
// bytes. The picture has what a camera sees and a flat test colour lacks: soft gradients, edges,
// fine texture and sensor noise, so encoders do their usual amount of work. The same seed gives
// the same frame; another seed shifts the scene and the noise, as the next frame would.
std::vector<uint8_t> MakeTestFrame(uint32_t width, uint32_t height, uint32_t seed = 1);
