// SPDX-License-Identifier: MIT
// Device formats: SetFormat's choice among a device's caps, and the conversion of every raw format
// into bottom-up BGR.
#include "tests/capture/Support.h"

#include <gst/video/video.h>
#include <libyuv.h>

#include <random>

#include "platform/dshow/DShow.h"
#include "platform/dshow/formats/Formats.h"
#include "platform/dshow/frames/FramePath.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace {

using platform::dshow::CapsPtr;

struct ChoiceCase {
    const char* name;
    const char* formats;
    const GUID* subtype;
    LONG width;
    LONG height;
    REFERENCE_TIME interval;
    const char* chosen; // caps the device is asked for, or null when refused
    REFERENCE_TIME deliverEvery;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ChooseFormatTest : public CaptureFixture, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChooseFormatTest, ExactSizeAtTheRateOrFaster) {
    const ChoiceCase& c = GetParam();
    CapsPtr formats(gst_caps_from_string(c.formats));
    ASSERT_TRUE(formats);
    platform::dshow::FormatChoice choice;
    const bool ok = platform::dshow::ChooseFormat(formats.get(), *c.subtype, c.width, c.height,
                                                  c.interval, choice);
    if (c.chosen == nullptr) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok);
    CapsPtr expected(gst_caps_from_string(c.chosen));
    EXPECT_TRUE(gst_caps_is_fixed(choice.caps.get()));
    EXPECT_TRUE(gst_caps_is_subset(choice.caps.get(), expected.get()))
        << gst_caps_to_string(choice.caps.get());
    EXPECT_EQ(choice.deliverEvery, c.deliverEvery);
}

const char* const Webcam =
    "video/x-raw, format=YUY2, width=640, height=480, framerate={ 30/1, 15/1 }; "
    "video/x-raw, format=YUY2, width=1280, height=720, framerate=5/1; "
    "image/jpeg, width=1280, height=720, framerate={ 30/1, 15/1 }; "
    "image/jpeg, width=640, height=480, framerate=30/1";

const ChoiceCase ChoiceCases[] = {
    {"ExactRate", Webcam, &MEDIASUBTYPE_YUY2, 640, 480, 333333,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1", 0},
    {"SlowerListedRate", Webcam, &MEDIASUBTYPE_YUY2, 640, 480, 666666,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=15/1", 0},
    {"OnlyFasterIsThinned", Webcam, &MEDIASUBTYPE_YUY2, 640, 480, 1000000,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=15/1", 1000000},
    {"TooFastRefused", Webcam, &MEDIASUBTYPE_YUY2, 640, 480, 166666, nullptr, 0},
    {"SizeNotOffered", Webcam, &MEDIASUBTYPE_YUY2, 800, 600, 333333, nullptr, 0},
    {"ZeroSizeRefused", Webcam, &MEDIASUBTYPE_YUY2, 0, 0, 333333, nullptr, 0},
    {"RawTooSlowTakesJpeg", Webcam, &MEDIASUBTYPE_YUY2, 1280, 720, 333333,
     "image/jpeg, width=1280, height=720, framerate=30/1", 0},
    {"RawWhenItIsFastEnough", Webcam, &MEDIASUBTYPE_YUY2, 1280, 720, 2000000,
     "video/x-raw, format=YUY2, width=1280, height=720, framerate=5/1", 0},
    {"CurrentSubtypeFirst", Webcam, &MEDIASUBTYPE_MJPG, 640, 480, 333333,
     "image/jpeg, width=640, height=480, framerate=30/1", 0},
    {"NtscRateAnswersThirty",
     "video/x-raw, format=UYVY, width=1920, height=1080, framerate=30000/1001", &MEDIASUBTYPE_YUY2,
     1920, 1080, 333333, "video/x-raw, format=UYVY, width=1920, height=1080", 0},
    {"RangesFixToTheRequest",
     "video/x-raw, format=NV12, width=[16,4096], height=[16,4096], framerate=[1/1,60/1]",
     &MEDIASUBTYPE_YUY2, 1600, 1190, 400000,
     "video/x-raw, format=NV12, width=1600, height=1190, framerate=25/1", 0},
    // The rate meant, not 10000000/333333: a camera that another program runs at 30/1 takes
    // nothing else.
    {"WholeRateFromARange", "video/x-raw, format=YUY2, width=640, height=480, framerate=[1/1,60/1]",
     &MEDIASUBTYPE_YUY2, 640, 480, 333333,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1", 0},
    {"NtscRateFromARange", "video/x-raw, format=YUY2, width=640, height=480, framerate=[1/1,60/1]",
     &MEDIASUBTYPE_YUY2, 640, 480, 333667,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30000/1001", 0},
    {"NtscRateFromAList",
     "video/x-raw, format=YUY2, width=640, height=480, framerate={60/1, 30/1, 30000/1001}",
     &MEDIASUBTYPE_YUY2, 640, 480, 333666,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30000/1001", 0},
    {"WholeRateFromAList",
     "video/x-raw, format=YUY2, width=640, height=480, framerate={60/1, 30000/1001, 30/1}",
     &MEDIASUBTYPE_YUY2, 640, 480, 333333,
     "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1", 0},
    {"SlowWholeRateFromARange",
     "video/x-raw, format=YUY2, width=640, height=480, framerate=[1/1,60/1]", &MEDIASUBTYPE_YUY2,
     640, 480, 1428571, "video/x-raw, format=YUY2, width=640, height=480, framerate=7/1", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChooseFormatTest, ::testing::ValuesIn(ChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFixture, MediaTypeDescribesTheCaps) {
    CapsPtr caps(
        gst_caps_from_string("video/x-raw, format=YUY2, width=640, height=480, framerate=30/1"));
    for (bool videoInfo2 : {false, true}) {
        AM_MEDIA_TYPE* type = platform::dshow::MediaTypeFromCaps(caps.get(), videoInfo2);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->majortype, MEDIATYPE_Video);
        EXPECT_EQ(type->subtype, MEDIASUBTYPE_YUY2);
        const BITMAPINFOHEADER* bitmap = nullptr;
        REFERENCE_TIME interval = 0;
        if (videoInfo2) {
            ASSERT_EQ(type->formattype, FORMAT_VideoInfo2);
            ASSERT_EQ(type->cbFormat, sizeof(VIDEOINFOHEADER2));
            auto* info = reinterpret_cast<VIDEOINFOHEADER2*>(type->pbFormat);
            bitmap = &info->bmiHeader;
            interval = info->AvgTimePerFrame;
        } else {
            ASSERT_EQ(type->formattype, FORMAT_VideoInfo);
            ASSERT_EQ(type->cbFormat, sizeof(VIDEOINFOHEADER));
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            bitmap = &info->bmiHeader;
            interval = info->AvgTimePerFrame;
        }
        EXPECT_EQ(bitmap->biWidth, 640);
        EXPECT_EQ(bitmap->biHeight, 480);
        EXPECT_EQ(bitmap->biBitCount, 16);
        EXPECT_EQ(bitmap->biSizeImage, 640u * 480 * 2);
        EXPECT_EQ(interval, 333333);
        DeleteMediaType(type);
    }
}

// A picture whose top eighth is red, bottom eighth blue, and middle green, in the format
// under test, made by GStreamer's own converter from packed RGB.
struct ConvertCase {
    const char* format;
    const char* colorimetry;
};

void PrintTo(const ConvertCase& c, std::ostream* out) {
    *out << c.format;
}

class FramePathTest : public CaptureFixture, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(FramePathTest, ConvertsAndFlipsInOnePass) {
    const ConvertCase& c = GetParam();
    const int width = 176;
    const int height = 144;
    GstVideoInfo rgb;
    gst_video_info_set_format(&rgb, GST_VIDEO_FORMAT_RGB, width, height);
    const platform::dshow::BufferPtr owned(
        gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&rgb), nullptr));
    GstBuffer* source = owned.get();
    {
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &rgb, source, GST_MAP_WRITE));
        for (int y = 0; y < height; ++y) {
            auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                        y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            const uint8_t r = y < height / 8 ? 255 : 0;
            const uint8_t b = y >= height - height / 8 ? 255 : 0;
            const uint8_t g = (r == 0 && b == 0) ? 255 : 0;
            for (int x = 0; x < width; ++x) {
                row[x * 3] = r;
                row[x * 3 + 1] = g;
                row[x * 3 + 2] = b;
            }
        }
        gst_video_frame_unmap(&frame);
    }
    CapsPtr caps(gst_caps_from_string(
        (std::string("video/x-raw, format=") + c.format + ", width=176, height=144" +
         (c.colorimetry ? std::string(", colorimetry=") + c.colorimetry : std::string()))
            .c_str()));
    GstVideoInfo target;
    ASSERT_TRUE(gst_video_info_from_caps(&target, caps.get()));
    const platform::dshow::BufferPtr ownedConverted(
        gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&target), nullptr));
    GstBuffer* converted = ownedConverted.get();
    {
        GstVideoFrame in;
        GstVideoFrame out;
        ASSERT_TRUE(gst_video_frame_map(&in, &rgb, source, GST_MAP_READ));
        ASSERT_TRUE(gst_video_frame_map(&out, &target, converted, GST_MAP_WRITE));
        GstVideoConverter* converter = gst_video_converter_new(&rgb, &target, nullptr);
        ASSERT_NE(converter, nullptr);
        gst_video_converter_frame(converter, &in, &out);
        gst_video_converter_free(converter);
        gst_video_frame_unmap(&out);
        gst_video_frame_unmap(&in);
    }

    platform::dshow::FramePath path;
    ASSERT_TRUE(path.Configure(caps.get()));
    ASSERT_EQ(path.FrameBytes(), size_t(width) * height * 3);
    std::vector<uint8_t> bgr(path.FrameBytes());
    ASSERT_TRUE(path.Convert(converted, bgr.data()));
    auto row = [&](int bufferRow) {
        return std::vector<uint8_t>(bgr.begin() + bufferRow * width * 3,
                                    bgr.begin() + (bufferRow + 1) * width * 3);
    };
    // The buffer's first row is the picture's bottom (blue), its last the top (red).
    EXPECT_TRUE(Near(PixelAt(row(0), width / 2), {255, 0, 0}));
    EXPECT_TRUE(Near(PixelAt(row(height - 1), width / 2), {0, 0, 255}));
    EXPECT_TRUE(Near(PixelAt(row(height / 2), width / 2), {0, 255, 0}));
}

const ConvertCase ConvertCases[] =
    {
        {"YUY2", nullptr},   {"UYVY", nullptr}, {"NV12", nullptr}, {"NV21", nullptr},
        {"I420", nullptr},   {"YV12", nullptr}, {"Y42B", nullptr}, {"Y444", nullptr},
        {"BGR", nullptr},    {"RGB", nullptr},  {"BGRx", nullptr}, {"BGRA", nullptr},
        {"I420", "1:4:0:0"}, // full range, as JPEG decoders deliver it
        {"NV12", "bt709"},
};

INSTANTIATE_TEST_SUITE_P(
    Formats, FramePathTest, ::testing::ValuesIn(ConvertCases), [](const auto& info) {
        return std::string(info.param.format) +
               (info.param.colorimetry ? "Colorimetry" + std::to_string(info.index) : "");
    });

// The YUV formats go row by row through one pass of their own; every pixel must stay within 1
// of libyuv's whole-frame conversion of the same bytes, for each matrix and range, for widths on
// and off the vector blocks, odd sizes included. Noise reaches every corner of the arithmetic.
struct OnePassCase {
    const char* format;
    int width;
    int height;
    const char* colorimetry;
};

void PrintTo(const OnePassCase& c, std::ostream* out) {
    *out << c.format << " " << c.width << "x" << c.height << " " << c.colorimetry;
}

class OnePassRouteTest : public CaptureFixture,
                         public ::testing::WithParamInterface<OnePassCase> {};

const libyuv::YuvConstants* ReferenceMatrix(const GstVideoInfo& info) {
    return info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255     ? &libyuv::kYuvJPEGConstants
           : info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709 ? &libyuv::kYuvH709Constants
                                                                     : &libyuv::kYuvI601Constants;
}

// The frame path's conversion before its one-pass rows: libyuv's whole-frame calls.
std::vector<uint8_t> ReferenceBgr(const GstVideoInfo& info, const std::vector<uint8_t>& raw) {
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    const libyuv::YuvConstants* matrix = ReferenceMatrix(info);
    auto comp = [&](int c) { return raw.data() + GST_VIDEO_INFO_COMP_OFFSET(&info, c); };
    auto stride = [&](int c) { return GST_VIDEO_INFO_COMP_STRIDE(&info, c); };
    std::vector<uint8_t> bgr(size_t(width) * height * 3);
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY: {
        // Unpacked into planes first: the same bytes as libyuv gives through its ARGB rows.
        const int chromaWidth = (width + 1) / 2;
        std::vector<uint8_t> y(size_t(width) * height);
        std::vector<uint8_t> u(size_t(chromaWidth) * height);
        std::vector<uint8_t> v(size_t(chromaWidth) * height);
        const bool uyvy = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_UYVY;
        (uyvy ? libyuv::UYVYToI422 : libyuv::YUY2ToI422)(
            raw.data(), GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), y.data(), width, u.data(),
            chromaWidth, v.data(), chromaWidth, width, height);
        libyuv::I422ToRGB24Matrix(y.data(), width, u.data(), chromaWidth, v.data(), chromaWidth,
                                  bgr.data(), width * 3, matrix, width, -height);
        break;
    }
    case GST_VIDEO_FORMAT_NV12:
        libyuv::NV12ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), bgr.data(), width * 3,
                                  matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
        libyuv::I420ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), comp(2), stride(2),
                                  bgr.data(), width * 3, matrix, width, -height);
        break;
    case GST_VIDEO_FORMAT_Y42B:
        libyuv::I422ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), comp(2), stride(2),
                                  bgr.data(), width * 3, matrix, width, -height);
        break;
    default:
        ADD_FAILURE() << "no reference for this format";
    }
    return bgr;
}

TEST_P(OnePassRouteTest, WithinOneOfTheWholeFrameConversion) {
    const OnePassCase& c = GetParam();
    CapsPtr caps(gst_caps_from_string(
        (std::string("video/x-raw, format=") + c.format + ", width=" + std::to_string(c.width) +
         ", height=" + std::to_string(c.height) + ", colorimetry=" + c.colorimetry)
            .c_str()));
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, caps.get()));
    std::vector<uint8_t> raw(GST_VIDEO_INFO_SIZE(&info));
    std::mt19937 noise{static_cast<uint32_t>(c.width * 1000 + c.height)};
    for (uint8_t& byte : raw) {
        byte = uint8_t(noise());
    }
    const platform::dshow::BufferPtr buffer(gst_buffer_new_memdup(raw.data(), raw.size()));

    platform::dshow::FramePath path;
    ASSERT_TRUE(path.Configure(caps.get()));
    std::vector<uint8_t> bgr(path.FrameBytes());
    ASSERT_TRUE(path.Convert(buffer.get(), bgr.data()));

    const std::vector<uint8_t> expected = ReferenceBgr(info, raw);
    ASSERT_EQ(bgr.size(), expected.size());
    int off = 0;
    size_t first = 0;
    for (size_t i = 0; i < bgr.size(); ++i) {
        if (std::abs(int(bgr[i]) - int(expected[i])) > 1 && off++ == 0) {
            first = i;
        }
    }
    EXPECT_EQ(off, 0) << "first at pixel " << first / 3 % size_t(c.width) << ", row "
                      << first / 3 / size_t(c.width) << ", channel " << first % 3;
}

const OnePassCase OnePassCases[] = {
    {"YUY2", 1280, 18, "bt601"},  {"YUY2", 200, 7, "bt709"},   {"YUY2", 33, 5, "1:4:0:0"},
    {"YUY2", 2, 2, "bt601"},      {"UYVY", 176, 9, "1:4:0:0"}, {"UYVY", 1920, 4, "bt709"},
    {"UYVY", 63, 3, "bt601"},     {"NV12", 1280, 18, "bt709"}, {"NV12", 176, 9, "bt601"},
    {"NV12", 34, 5, "1:4:0:0"},   {"I420", 1920, 6, "bt601"},  {"I420", 200, 9, "1:4:0:0"},
    {"I420", 31, 7, "bt709"},     {"YV12", 640, 6, "bt709"},   {"YV12", 66, 3, "bt601"},
    {"Y42B", 1280, 4, "1:4:0:0"}, {"Y42B", 98, 5, "bt709"},
};

INSTANTIATE_TEST_SUITE_P(Formats, OnePassRouteTest, ::testing::ValuesIn(OnePassCases),
                         [](const auto& info) {
                             return std::string(info.param.format) +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(CaptureFixture, FramePathRefusesWhatItCannotConvert) {
    platform::dshow::FramePath path;
    CapsPtr gray(gst_caps_from_string("video/x-raw, format=GRAY8, width=16, height=16"));
    EXPECT_FALSE(path.Configure(gray.get()));
    EXPECT_FALSE(path.Configure(nullptr));
}

} // namespace
