// SPDX-License-Identifier: MIT
// The raw frame formats the frame path takes, in one table: their names, V4L2 codes and routes.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <span>

namespace platform::dshow {

// How a format becomes bottom-up BGR: one libyuv call, or for packed 4:2:2 a pair of row
// kernels through one ARGB row. On processors with AVX2, 4:2:2 and 4:2:0 take the one-pass rows
// of BgrRows.h instead, with the same arithmetic.
//
// libyuv names packed RGB by the order within a little-endian word, GStreamer and V4L2 by the
// order of the bytes in memory, so the names read the opposite way: libyuv's RGB24 is
// GStreamer's BGR (the system's frame), libyuv's RAW is GStreamer's RGB, and libyuv's ARGB is
// GStreamer's BGRA.
enum class FrameRoute {
    Yuy2Rows, // YUY2ToARGBRow, then ARGBToRGB24Row
    UyvyRows, // UYVYToARGBRow, then ARGBToRGB24Row
    Nv12,     // NV12ToRGB24Matrix
    Nv21,     // NV21ToRGB24Matrix
    I420,     // I420ToRGB24Matrix, the chroma planes taken by component (YV12 has V first)
    I422,     // I422ToRGB24Matrix
    I444,     // I444ToRGB24Matrix
    Copy,     // CopyPlane: the bytes are already the system's
    Raw,      // RAWToRGB24
    Argb,     // ARGBToRGB24, the fourth byte dropped
};

struct FrameFormat {
    GstVideoFormat format;
    const char* name; // GStreamer's
    uint32_t v4l2;    // the V4L2 pixel format read as this one; 0 when none is
    FrameRoute route;
    bool matrix; // YUV: converted with the matrix of the caps' colorimetry
};

// Every accepted format, in the order offered to the converter before the frame path.
std::span<const FrameFormat> FrameFormats();
// The entry of a format, or null when the frame path does not take it.
const FrameFormat* FindFrameFormat(GstVideoFormat format);
// The entry a V4L2 pixel format is read as, or null when it is none (JPEG is apart).
const FrameFormat* FindV4l2FrameFormat(uint32_t v4l2);

} // namespace platform::dshow
