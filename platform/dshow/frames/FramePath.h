// SPDX-License-Identifier: MIT
// One pass from a device's raw frame to the system's frame: width x height BGR, rows bottom-up.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <vector>

#include "platform/dshow/frames/FrameFormats.h"

namespace libyuv {
struct YuvConstants;
}

namespace platform::dshow {

class FramePath {
public:
    // The raw formats converted directly (the caps of FrameFormats()); the graph converts any
    // other to one of these first.
    static const char* DirectFormats();

    // Takes the negotiated caps; false when they are not one of the direct formats.
    bool Configure(const GstCaps* caps);
    int Width() const { return GST_VIDEO_INFO_WIDTH(&m_info); }
    int Height() const { return GST_VIDEO_INFO_HEIGHT(&m_info); }
    size_t FrameBytes() const { return size_t(Width()) * size_t(Height()) * 3; }

    // Converts one buffer of the configured format into out, FrameBytes() long.
    bool Convert(GstBuffer* buffer, uint8_t* out);

    // libyuv row kernels: packed 4:2:2 to ARGB, ARGB to RGB24 (blue first).
    using PackedRow = void (*)(const uint8_t*, uint8_t*, const libyuv::YuvConstants*, int);
    using Rgb24Row = void (*)(const uint8_t*, uint8_t*, int);

private:
    void Packed422(const GstVideoFrame& frame, uint8_t* out);

    GstVideoInfo m_info{};
    FrameRoute m_route = FrameRoute::Copy;          // of the configured format
    const libyuv::YuvConstants* m_matrix = nullptr; // for the caps' colorimetry; null for RGB
    // Without the one-pass rows, packed 4:2:2 goes row by row through one ARGB row: libyuv's
    // fastest RGB24 rows do the same inside, and this skips unpacking the frame into planes.
    PackedRow m_packedRow = nullptr;
    Rgb24Row m_rgb24Row = nullptr;
    std::vector<uint8_t> m_row; // one ARGB row
};

} // namespace platform::dshow
