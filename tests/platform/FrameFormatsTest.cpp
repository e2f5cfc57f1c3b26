// SPDX-License-Identifier: MIT
// The table of accepted raw formats agrees with GStreamer's names, with V4L2 and with the caps
// and the accept check that read it.
#include "platform/dshow/frames/FrameFormats.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <memory>
#include <set>
#include <string>

#include "platform/dshow/frames/FramePath.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace {

using platform::dshow::FindFrameFormat;
using platform::dshow::FindV4l2FrameFormat;
using platform::dshow::FrameFormat;
using platform::dshow::FrameFormats;
using platform::dshow::FramePath;

using platform::dshow::CapsPtr;

TEST(FrameFormats, NamesAreGStreamersAndEachFormatIsListedOnce) {
    std::set<GstVideoFormat> seen;
    for (const FrameFormat& entry : FrameFormats()) {
        EXPECT_EQ(gst_video_format_from_string(entry.name), entry.format) << entry.name;
        EXPECT_TRUE(seen.insert(entry.format).second) << entry.name << " listed twice";
        EXPECT_EQ(FindFrameFormat(entry.format), &entry) << entry.name;
    }
    EXPECT_EQ(FindFrameFormat(GST_VIDEO_FORMAT_GRAY8), nullptr);
}

// The caps the converter before the frame path is asked for: exactly the table, in its order.
TEST(FrameFormats, CapsListTheTableInOrder) {
    gst_init(nullptr, nullptr);
    const CapsPtr caps(gst_caps_from_string(FramePath::DirectFormats()));
    ASSERT_TRUE(caps) << FramePath::DirectFormats();
    ASSERT_EQ(gst_caps_get_size(caps.get()), 1u);
    const GValue* list = gst_structure_get_value(gst_caps_get_structure(caps.get(), 0), "format");
    ASSERT_TRUE(list != nullptr && GST_VALUE_HOLDS_LIST(list));
    const auto formats = FrameFormats();
    ASSERT_EQ(gst_value_list_get_size(list), formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_STREQ(g_value_get_string(gst_value_list_get_value(list, guint(i))), formats[i].name);
    }
}

// Every listed format is taken.
TEST(FrameFormats, FramePathTakesEveryListedFormat) {
    gst_init(nullptr, nullptr);
    for (const FrameFormat& entry : FrameFormats()) {
        const std::string text =
            std::string("video/x-raw, format=") + entry.name + ", width=18, height=6";
        const CapsPtr caps(gst_caps_from_string(text.c_str()));
        FramePath path;
        EXPECT_TRUE(path.Configure(caps.get())) << text;
        EXPECT_EQ(path.FrameBytes(), 18u * 6u * 3u) << text;
    }
}

TEST(FrameFormats, V4l2PixelFormatsAreReadAsTheirEntry) {
    const struct {
        uint32_t v4l2;
        const char* name; // null: not a raw format of the table
    } cases[] = {
        {V4L2_PIX_FMT_YUYV, "YUY2"},  {V4L2_PIX_FMT_UYVY, "UYVY"},   {V4L2_PIX_FMT_NV12, "NV12"},
        {V4L2_PIX_FMT_NV21, "NV21"},  {V4L2_PIX_FMT_YUV420, "I420"}, {V4L2_PIX_FMT_YVU420, "YV12"},
        {V4L2_PIX_FMT_BGR24, "BGR"},  {V4L2_PIX_FMT_RGB24, "RGB"},   {V4L2_PIX_FMT_MJPEG, nullptr},
        {V4L2_PIX_FMT_JPEG, nullptr}, {V4L2_PIX_FMT_GREY, nullptr},  {0, nullptr},
    };
    for (const auto& c : cases) {
        const FrameFormat* entry = FindV4l2FrameFormat(c.v4l2);
        if (c.name == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.v4l2;
        } else {
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_STREQ(entry->name, c.name);
        }
    }
}

} // namespace
