// SPDX-License-Identifier: MIT
// One pass from a device's raw frame to the system's frame: width x height BGR, rows bottom-up.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <vector>

namespace orvelle::dshow {

class FramePath {
public:
    // The raw formats converted directly; the graph converts any other to one of these first.
    static const char* DirectFormats();

    // Takes the negotiated caps; false when they are not one of the direct formats.
    bool Configure(const GstCaps* caps);
    int Width() const { return GST_VIDEO_INFO_WIDTH(&m_info); }
    int Height() const { return GST_VIDEO_INFO_HEIGHT(&m_info); }
    size_t FrameBytes() const { return size_t(Width()) * size_t(Height()) * 3; }

    // Converts one buffer of the configured format into out, FrameBytes() long.
    bool Convert(GstBuffer* buffer, uint8_t* out);

private:
    void Packed422(const GstVideoFrame& frame, uint8_t* out, bool uyvy);

    GstVideoInfo m_info{};
    const void* m_matrix = nullptr; // libyuv's YuvConstants for the caps' colorimetry
    std::vector<uint8_t> m_strip;   // planar 4:2:2 rows of a packed frame, cache-sized
};

} // namespace orvelle::dshow
