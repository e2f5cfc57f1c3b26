// SPDX-License-Identifier: MIT
// The fourteen picture sizes of the format list, in its order: the window offers them by index.
#pragma once

#include <cstdint>

namespace platform::dshow {

struct FrameSize {
    int32_t width;
    int32_t height;
};

// 1600 x 1190 at index 11 is what the format list has always offered; it stays for stored settings.
inline constexpr FrameSize FormatListSizes[] = {
    {160, 120},  {176, 144},  {320, 240},  {352, 288},   {640, 480},   {704, 576},   {800, 600},
    {1024, 768}, {1280, 720}, {1280, 960}, {1280, 1024}, {1600, 1190}, {1600, 1200}, {1920, 1080},
};

} // namespace platform::dshow
