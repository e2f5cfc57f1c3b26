// SPDX-License-Identifier: MIT
// The table of the raw frame formats the frame path takes.
#include "platform/dshow/frames/FrameFormats.h"

#include <linux/videodev2.h>

namespace platform::dshow {

namespace {

using R = FrameRoute;

// The V4L2 list holds what cameras commonly offer; the other formats come from converters.
constexpr FrameFormat Table[] = {
    {GST_VIDEO_FORMAT_YUY2, "YUY2", V4L2_PIX_FMT_YUYV, R::Yuy2Rows, true},
    {GST_VIDEO_FORMAT_UYVY, "UYVY", V4L2_PIX_FMT_UYVY, R::UyvyRows, true},
    {GST_VIDEO_FORMAT_NV12, "NV12", V4L2_PIX_FMT_NV12, R::Nv12, true},
    {GST_VIDEO_FORMAT_NV21, "NV21", V4L2_PIX_FMT_NV21, R::Nv21, true},
    {GST_VIDEO_FORMAT_I420, "I420", V4L2_PIX_FMT_YUV420, R::I420, true},
    {GST_VIDEO_FORMAT_YV12, "YV12", V4L2_PIX_FMT_YVU420, R::I420, true},
    {GST_VIDEO_FORMAT_Y42B, "Y42B", 0, R::I422, true},
    {GST_VIDEO_FORMAT_Y444, "Y444", 0, R::I444, true},
    {GST_VIDEO_FORMAT_BGR, "BGR", V4L2_PIX_FMT_BGR24, R::Copy, false},
    {GST_VIDEO_FORMAT_RGB, "RGB", V4L2_PIX_FMT_RGB24, R::Raw, false},
    {GST_VIDEO_FORMAT_BGRx, "BGRx", 0, R::Argb, false},
    {GST_VIDEO_FORMAT_BGRA, "BGRA", 0, R::Argb, false},
};

} // namespace

std::span<const FrameFormat> FrameFormats() {
    return Table;
}

const FrameFormat* FindFrameFormat(GstVideoFormat format) {
    for (const FrameFormat& entry : Table) {
        if (entry.format == format) {
            return &entry;
        }
    }
    return nullptr;
}

const FrameFormat* FindV4l2FrameFormat(uint32_t v4l2) {
    for (const FrameFormat& entry : Table) {
        if (v4l2 != 0 && entry.v4l2 == v4l2) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace platform::dshow
