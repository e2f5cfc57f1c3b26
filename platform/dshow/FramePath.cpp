// SPDX-License-Identifier: MIT
// The frame conversion with libyuv: every format straight into bottom-up BGR, flipped on the way.
#include "platform/dshow/FramePath.h"

#include <libyuv.h>
#include <libyuv/row.h>

#include <string>

#include "platform/dshow/FrameFormats.h"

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
// kernels need a multiple of their block, the others take any width.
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
#if defined(HAS_YUY2TOARGBROW_AVX2) && defined(HAS_UYVYTOARGBROW_AVX2)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
        row = uyvy ? libyuv::UYVYToARGBRow_Any_AVX2 : libyuv::YUY2ToARGBRow_Any_AVX2;
        if (Aligned(width, 32)) {
            row = uyvy ? libyuv::UYVYToARGBRow_AVX2 : libyuv::YUY2ToARGBRow_AVX2;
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
#if defined(HAS_ARGBTORGB24ROW_AVX2)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
        row = Aligned(width, 32) ? libyuv::ARGBToRGB24Row_AVX2 : libyuv::ARGBToRGB24Row_Any_AVX2;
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
    uint8_t* argb = m_row.data();
    // Picture row y is the buffer's row height-1-y.
    for (int y = 0; y < height; ++y) {
        m_packedRow(src + size_t(y) * size_t(srcStride), argb, m_matrix, width);
        m_rgb24Row(argb, out + size_t(height - 1 - y) * size_t(outStride), width);
    }
}

namespace {

// Converts a mapped frame of a planar, semi-planar or RGB format into out (width x height
// BGR, rows bottom-up) in one libyuv call; 0 on success.
int ConvertPlanes(const GstVideoFrame& frame, FrameRoute route, const libyuv::YuvConstants* matrix,
                  uint8_t* out) {
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const int outStride = width * 3;
    auto plane = [&frame](int i) {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
    };
    auto stride = [&frame](int i) { return GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i); };
    auto comp = [&frame](int c) {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
    };
    auto compStride = [&frame](int c) { return GST_VIDEO_FRAME_COMP_STRIDE(&frame, c); };
    int result = 0;
    // A negative height makes libyuv write the rows bottom-up: conversion and flip in one pass.
    switch (route) {
    case FrameRoute::Nv12:
        result = libyuv::NV12ToRGB24Matrix(plane(0), stride(0), plane(1), stride(1), out, outStride,
                                           matrix, width, -height);
        break;
    case FrameRoute::Nv21:
        result = libyuv::NV21ToRGB24Matrix(plane(0), stride(0), plane(1), stride(1), out, outStride,
                                           matrix, width, -height);
        break;
    case FrameRoute::I420:
        result = libyuv::I420ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case FrameRoute::I422:
        result = libyuv::I422ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case FrameRoute::I444:
        result = libyuv::I444ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case FrameRoute::Copy:
        libyuv::CopyPlane(plane(0), stride(0), out, outStride, outStride, -height);
        break;
    case FrameRoute::Raw:
        result = libyuv::RAWToRGB24(plane(0), stride(0), out, outStride, width, -height);
        break;
    case FrameRoute::Argb:
        result = libyuv::ARGBToRGB24(plane(0), stride(0), out, outStride, width, -height);
        break;
    default:
        result = -1;
        break;
    }
    return result;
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
