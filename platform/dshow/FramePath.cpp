// SPDX-License-Identifier: MIT
// The frame conversion with libyuv: every format straight into bottom-up BGR, flipped on the way.
#include "platform/dshow/FramePath.h"

#include <libyuv.h>

#include <algorithm>

namespace orvelle::dshow {

namespace {

// Packed 4:2:2 frames are unpacked a few rows at a time so the planar copy stays in cache.
constexpr int StripRows = 16;

const libyuv::YuvConstants* MatrixFor(const GstVideoInfo& info) {
    if (info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255) {
        return &libyuv::kYuvJPEGConstants;
    }
    if (info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709) {
        return &libyuv::kYuvH709Constants;
    }
    return &libyuv::kYuvI601Constants;
}

} // namespace

const char* FramePath::DirectFormats() {
    return "video/x-raw, format=(string){ YUY2, UYVY, NV12, NV21, I420, YV12, Y42B, Y444, BGR, "
           "RGB, BGRx, BGRA }";
}

bool FramePath::Configure(const GstCaps* caps) {
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) {
        return false;
    }
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY:
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_NV21:
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
    case GST_VIDEO_FORMAT_Y42B:
    case GST_VIDEO_FORMAT_Y444:
    case GST_VIDEO_FORMAT_BGR:
    case GST_VIDEO_FORMAT_RGB:
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
        break;
    default:
        return false;
    }
    if (GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0) {
        return false;
    }
    m_info = info;
    m_matrix = MatrixFor(info);
    const size_t width = size_t(GST_VIDEO_INFO_WIDTH(&info));
    m_strip.resize(width * StripRows * 2 + 2);
    return true;
}

void FramePath::Packed422(const GstVideoFrame& frame, uint8_t* out, bool uyvy) {
    const int width = Width();
    const int height = Height();
    const int chromaWidth = (width + 1) / 2;
    uint8_t* y = m_strip.data();
    uint8_t* u = y + size_t(width) * StripRows;
    uint8_t* v = u + size_t(chromaWidth) * StripRows;
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int outStride = width * 3;
    const auto* matrix = static_cast<const libyuv::YuvConstants*>(m_matrix);
    for (int top = 0; top < height; top += StripRows) {
        const int rows = std::min(StripRows, height - top);
        const uint8_t* rowsIn = src + size_t(top) * srcStride;
        if (uyvy) {
            libyuv::UYVYToI422(rowsIn, srcStride, y, width, u, chromaWidth, v, chromaWidth, width,
                               rows);
        } else {
            libyuv::YUY2ToI422(rowsIn, srcStride, y, width, u, chromaWidth, v, chromaWidth, width,
                               rows);
        }
        // Picture row `top` is the buffer's row height-1-top; the next rows go upwards.
        uint8_t* rowsOut = out + size_t(height - 1 - top) * outStride;
        libyuv::I422ToRGB24Matrix(y, width, u, chromaWidth, v, chromaWidth, rowsOut, -outStride,
                                  matrix, width, rows);
    }
}

bool FramePath::Convert(GstBuffer* buffer, uint8_t* out) {
    GstVideoFrame frame;
    if (buffer == nullptr || out == nullptr ||
        !gst_video_frame_map(&frame, &m_info, buffer, GST_MAP_READ)) {
        return false;
    }
    const int width = Width();
    const int height = Height();
    const int outStride = width * 3;
    const auto* matrix = static_cast<const libyuv::YuvConstants*>(m_matrix);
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
    switch (GST_VIDEO_INFO_FORMAT(&m_info)) {
    case GST_VIDEO_FORMAT_YUY2:
        Packed422(frame, out, false);
        break;
    case GST_VIDEO_FORMAT_UYVY:
        Packed422(frame, out, true);
        break;
    case GST_VIDEO_FORMAT_NV12:
        result = libyuv::NV12ToRGB24Matrix(plane(0), stride(0), plane(1), stride(1), out, outStride,
                                           matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_NV21:
        result = libyuv::NV21ToRGB24Matrix(plane(0), stride(0), plane(1), stride(1), out, outStride,
                                           matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
        result = libyuv::I420ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_Y42B:
        result = libyuv::I422ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_Y444:
        result = libyuv::I444ToRGB24Matrix(comp(0), compStride(0), comp(1), compStride(1), comp(2),
                                           compStride(2), out, outStride, matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_BGR:
        libyuv::CopyPlane(plane(0), stride(0), out, outStride, outStride, -height);
        break;
    case GST_VIDEO_FORMAT_RGB:
        result = libyuv::RAWToRGB24(plane(0), stride(0), out, outStride, width, -height);
        break;
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
        result = libyuv::ARGBToRGB24(plane(0), stride(0), out, outStride, width, -height);
        break;
    default:
        result = -1;
        break;
    }
    gst_video_frame_unmap(&frame);
    return result == 0;
}

} // namespace orvelle::dshow
