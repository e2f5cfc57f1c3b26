// SPDX-License-Identifier: MIT
// The frame conversion with libyuv and the one-pass rows: every format straight into bottom-up
// BGR, flipped on the way.
#include "platform/dshow/frames/FramePath.h"

#include <libyuv.h>
#include <libyuv/row.h>

#include <string>

#include "platform/dshow/frames/BgrRows.h"
#include "platform/dshow/frames/FrameFormats.h"

namespace platform::dshow {

namespace {

const libyuv::YuvConstants* MatrixFor(const GstVideoInfo& info) {
    if (info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255) {
        return &libyuv::kYuvJPEGConstants;
    }
    if (info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709) {
        return &libyuv::kYuvH709Constants;
    }
    return &libyuv::kYuvI601Constants;
}

bool Aligned(int width, int multiple) {
    return width % multiple == 0;
}

// The row functions libyuv itself would pick for this width on this processor; the whole-width
// kernels need a multiple of their block, the others take any width. No AVX2 kernels: a processor
// with AVX2 takes the one-pass rows (HasBgrRows), so these serve only those without.
FramePath::PackedRow PackedRowFor(FrameRoute route, int width) {
    const bool uyvy = route == FrameRoute::UyvyRows;
    FramePath::PackedRow row = uyvy ? libyuv::UYVYToARGBRow_C : libyuv::YUY2ToARGBRow_C;
#if defined(HAS_YUY2TOARGBROW_SSSE3) && defined(HAS_UYVYTOARGBROW_SSSE3)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
        row = uyvy ? libyuv::UYVYToARGBRow_Any_SSSE3 : libyuv::YUY2ToARGBRow_Any_SSSE3;
        if (Aligned(width, 16)) {
            row = uyvy ? libyuv::UYVYToARGBRow_SSSE3 : libyuv::YUY2ToARGBRow_SSSE3;
        }
    }
#endif
#if defined(HAS_YUY2TOARGBROW_NEON) && defined(HAS_UYVYTOARGBROW_NEON)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
        row = uyvy ? libyuv::UYVYToARGBRow_Any_NEON : libyuv::YUY2ToARGBRow_Any_NEON;
        if (Aligned(width, 8)) {
            row = uyvy ? libyuv::UYVYToARGBRow_NEON : libyuv::YUY2ToARGBRow_NEON;
        }
    }
#endif
    (void)width;
    return row;
}

FramePath::Rgb24Row Rgb24RowFor(int width) {
    FramePath::Rgb24Row row = libyuv::ARGBToRGB24Row_C;
#if defined(HAS_ARGBTORGB24ROW_SSSE3)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
        row = Aligned(width, 16) ? libyuv::ARGBToRGB24Row_SSSE3 : libyuv::ARGBToRGB24Row_Any_SSSE3;
    }
#endif
#if defined(HAS_ARGBTORGB24ROW_NEON)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
        row = Aligned(width, 8) ? libyuv::ARGBToRGB24Row_NEON : libyuv::ARGBToRGB24Row_Any_NEON;
    }
#endif
    (void)width;
    return row;
}

} // namespace

const char* FramePath::DirectFormats() {
    static const std::string caps = [] {
        std::string text = "video/x-raw, format=(string){ ";
        const char* separator = "";
        for (const FrameFormat& format : FrameFormats()) {
            text += separator;
            text += format.name;
            separator = ", ";
        }
        return text + " }";
    }();
    return caps.c_str();
}

bool FramePath::Configure(const GstCaps* caps) {
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) {
        return false;
    }
    const FrameFormat* format = FindFrameFormat(GST_VIDEO_INFO_FORMAT(&info));
    if (format == nullptr) {
        return false;
    }
    if (GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0) {
        return false;
    }
    m_info = info;
    m_route = format->route;
    m_matrix = format->matrix ? MatrixFor(info) : nullptr;
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    m_packedRow = PackedRowFor(m_route, width);
    m_rgb24Row = Rgb24RowFor(width);
    m_row.resize(size_t(width) * 4);
    return true;
}

void FramePath::Packed422(const GstVideoFrame& frame, uint8_t* out) {
    const int width = Width();
    const int height = Height();
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int outStride = width * 3;
    // Picture row y is the buffer's row height-1-y.
    if (HasBgrRows()) {
        const bool uyvy = m_route == FrameRoute::UyvyRows;
        for (int y = 0; y < height; ++y) {
            PackedToBgrRow(src + size_t(y) * size_t(srcStride), uyvy,
                           out + size_t(height - 1 - y) * size_t(outStride), m_matrix, width);
        }
        return;
    }
    uint8_t* argb = m_row.data();
    for (int y = 0; y < height; ++y) {
        m_packedRow(src + size_t(y) * size_t(srcStride), argb, m_matrix, width);
        m_rgb24Row(argb, out + size_t(height - 1 - y) * size_t(outStride), width);
    }
}

namespace {

const uint8_t* Plane(const GstVideoFrame& frame, int i) {
    return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
}

int Stride(const GstVideoFrame& frame, int i) {
    return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
}

const uint8_t* Comp(const GstVideoFrame& frame, int c) {
    return static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
}

int CompStride(const GstVideoFrame& frame, int c) {
    return GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
}

// NV12 and NV21: the luma plane, then the chroma pairs.
int ConvertSemiPlanar(const GstVideoFrame& frame, FrameRoute route,
                      const libyuv::YuvConstants* matrix, uint8_t* out) {
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (route == FrameRoute::Nv12 && HasBgrRows()) {
        for (int y = 0; y < height; ++y) {
            SemiPlanarToBgrRow(Plane(frame, 0) + size_t(y) * size_t(Stride(frame, 0)),
                               Plane(frame, 1) + size_t(y / 2) * size_t(Stride(frame, 1)),
                               out + size_t(height - 1 - y) * size_t(width) * 3, matrix, width);
        }
        return 0;
    }
    const auto convert =
        route == FrameRoute::Nv12 ? libyuv::NV12ToRGB24Matrix : libyuv::NV21ToRGB24Matrix;
    return convert(Plane(frame, 0), Stride(frame, 0), Plane(frame, 1), Stride(frame, 1), out,
                   width * 3, matrix, width, -height);
}

// I420, I422 and I444: a plane for each component.
int ConvertPlanar(const GstVideoFrame& frame, FrameRoute route, const libyuv::YuvConstants* matrix,
                  uint8_t* out) {
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (route != FrameRoute::I444 && HasBgrRows()) {
        // 4:2:0 shares each chroma row between two luma rows.
        const int shift = route == FrameRoute::I420 ? 1 : 0;
        auto row = [&](int c, int y) {
            return Comp(frame, c) + size_t(y) * size_t(CompStride(frame, c));
        };
        for (int y = 0; y < height; ++y) {
            PlanarToBgrRow(row(0, y), row(1, y >> shift), row(2, y >> shift),
                           out + size_t(height - 1 - y) * size_t(width) * 3, matrix, width);
        }
        return 0;
    }
    const auto convert = route == FrameRoute::I420   ? libyuv::I420ToRGB24Matrix
                         : route == FrameRoute::I422 ? libyuv::I422ToRGB24Matrix
                                                     : libyuv::I444ToRGB24Matrix;
    return convert(Comp(frame, 0), CompStride(frame, 0), Comp(frame, 1), CompStride(frame, 1),
                   Comp(frame, 2), CompStride(frame, 2), out, width * 3, matrix, width, -height);
}

// BGR as it is, RGB and 32-bit BGR: one plane of whole pixels.
int ConvertRgb(const GstVideoFrame& frame, FrameRoute route, uint8_t* out) {
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const int outStride = width * 3;
    switch (route) {
    case FrameRoute::Copy:
        libyuv::CopyPlane(Plane(frame, 0), Stride(frame, 0), out, outStride, outStride, -height);
        return 0;
    case FrameRoute::Raw:
        return libyuv::RAWToRGB24(Plane(frame, 0), Stride(frame, 0), out, outStride, width,
                                  -height);
    case FrameRoute::Argb:
        return libyuv::ARGBToRGB24(Plane(frame, 0), Stride(frame, 0), out, outStride, width,
                                   -height);
    default:
        return -1;
    }
}

// Converts a mapped frame of a planar, semi-planar or RGB format into out (width x height
// BGR, rows bottom-up) in one libyuv call; 0 on success. A negative height makes libyuv write
// the rows bottom-up: conversion and flip in one pass.
int ConvertPlanes(const GstVideoFrame& frame, FrameRoute route, const libyuv::YuvConstants* matrix,
                  uint8_t* out) {
    switch (route) {
    case FrameRoute::Nv12:
    case FrameRoute::Nv21:
        return ConvertSemiPlanar(frame, route, matrix, out);
    case FrameRoute::I420:
    case FrameRoute::I422:
    case FrameRoute::I444:
        return ConvertPlanar(frame, route, matrix, out);
    default:
        return ConvertRgb(frame, route, out);
    }
}

} // namespace

bool FramePath::Convert(GstBuffer* buffer, uint8_t* out) {
    GstVideoFrame frame;
    if (buffer == nullptr || out == nullptr ||
        !gst_video_frame_map(&frame, &m_info, buffer, GST_MAP_READ)) {
        return false;
    }
    int result = 0;
    if (m_route == FrameRoute::Yuy2Rows || m_route == FrameRoute::UyvyRows) {
        Packed422(frame, out);
    } else {
        result = ConvertPlanes(frame, m_route, m_matrix, out);
    }
    gst_video_frame_unmap(&frame);
    return result == 0;
}

} // namespace platform::dshow
