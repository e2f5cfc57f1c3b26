// SPDX-License-Identifier: MIT
// MakeTestFrame: a textured BGR frame with gradients, shapes, fine detail and noise.
#include "TestFrame.h"

#include <algorithm>
#include <cmath>

namespace {

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

} // namespace

std::vector<uint8_t> MakeTestFrame(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> frame(size_t{width} * height * 3);
    const double w = width, h = height, shift = seed * 0.05;
    uint32_t noise = seed * 2654435761u + 12345;
    for (uint32_t row = 0; row < height; ++row) {
        const double y = (height - 1 - row) / h; // picture coordinates, top at 0
        uint8_t* p = &frame[size_t{row} * width * 3];
        for (uint32_t col = 0; col < width; ++col, p += 3) {
            const double x = col / w;
            // Soft lighting across the scene.
            double r = 90 + 80 * x, g = 70 + 90 * y, b = 60 + 60 * (1 - x) * y;
            // A few objects with hard edges: a disc and a bright band.
            const double dx = x - 0.35 - shift, dy = y - 0.55;
            if (dx * dx + dy * dy < 0.04) {
                r = 200, g = 60 + 40 * x, b = 50;
            } else if (y > 0.15 && y < 0.25) {
                r = g = b = 225;
            }
            // Fabric-like texture, finer towards the bottom of the picture.
            const double fine = std::sin((col + 3 * row) * (0.25 + 0.5 * y)) *
                                std::sin(row * 0.37 + col * 0.05 + shift);
            const int texture = static_cast<int>(18 * fine);
            // Sensor noise: a few levels, independent per byte.
            noise = noise * 1664525u + 1013904223u;
            const int n0 = static_cast<int>(noise >> 29) - 4;
            const int n1 = static_cast<int>(noise >> 26 & 7) - 4;
            const int n2 = static_cast<int>(noise >> 23 & 7) - 4;
            p[0] = Clamp(static_cast<int>(b) + texture + n0);
            p[1] = Clamp(static_cast<int>(g) + texture + n1);
            p[2] = Clamp(static_cast<int>(r) + texture + n2);
        }
    }
    return frame;
}
