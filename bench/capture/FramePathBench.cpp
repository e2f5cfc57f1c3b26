// SPDX-License-Identifier: MIT
// Per-frame cost of the sample grabber (YUY2 to bottom-up BGR, then BufferCB) against the JPEG
// encode of the same frame and against GStreamer's own converter plus a row flip; and each raw
// format's conversion beside the whole-frame libyuv route it had before.
#include <benchmark/benchmark.h>
#include <gst/video/video.h>
#include <libyuv.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestFrame.h"
#include "encode/Jpeg.h"
#include "platform/dshow/filters/SampleGrabber.h"
#include "platform/dshow/frames/FramePath.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace {

using platform::dshow::BufferPtr;
using platform::dshow::CapsPtr;
using platform::dshow::SampleGrabber;
using platform::dshow::SamplePtr;

class NullCallback final : public ISampleGrabberCB {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 0; }
    HRESULT SampleCB(double, IMediaSample*) override { return S_OK; }
    HRESULT BufferCB(double, BYTE* buffer, LONG) override {
        benchmark::DoNotOptimize(buffer[0]);
        return S_OK;
    }
};

// A textured camera picture as the device would send it: YUY2, top row first.
struct DeviceFrame {
    GstVideoInfo info;
    SamplePtr sample;
    std::vector<uint8_t> bgr; // the same picture as the system's frame, for the encoder

    DeviceFrame(int width, int height) {
        bgr = MakeTestFrame(uint32_t(width), uint32_t(height));
        GstVideoInfo packed;
        gst_video_info_set_format(&packed, GST_VIDEO_FORMAT_BGR, width, height);
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_YUY2, width, height);
        const BufferPtr top(
            gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&packed), nullptr));
        GstVideoFrame in;
        gst_video_frame_map(&in, &packed, top.get(), GST_MAP_WRITE);
        auto* rows = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
        for (int y = 0; y < height; ++y) {
            std::memcpy(rows + size_t(y) * stride, bgr.data() + size_t(height - 1 - y) * width * 3,
                        size_t(width) * 3);
        }
        const BufferPtr yuy2(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr));
        GstVideoFrame out;
        gst_video_frame_map(&out, &info, yuy2.get(), GST_MAP_WRITE);
        GstVideoConverter* converter = gst_video_converter_new(&packed, &info, nullptr);
        gst_video_converter_frame(converter, &in, &out);
        gst_video_converter_free(converter);
        gst_video_frame_unmap(&out);
        gst_video_frame_unmap(&in);
        const CapsPtr caps(gst_video_info_to_caps(&info));
        sample.reset(gst_sample_new(yuy2.get(), caps.get(), nullptr, nullptr));
    }
};

const int Sizes[][2] = {{1280, 720}, {1920, 1080}};

void Grabber(benchmark::State& state) {
    const int width = Sizes[state.range(0)][0];
    const int height = Sizes[state.range(0)][1];
    DeviceFrame frame(width, height);
    NullCallback callback;
    auto* grabber = new SampleGrabber;
    grabber->SetCallback(&callback, 1);
    platform::dshow::ElementPtr sink =
        grabber->CreateSink(width, height, 0, false, std::make_shared<platform::dshow::SinkLink>());
    for (auto _ : state) {
        grabber->Deliver(frame.sample.get());
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " YUY2 to BufferCB");
    sink.reset();
    grabber->Release();
}

void Encode(benchmark::State& state) {
    const int width = Sizes[state.range(0)][0];
    const int height = Sizes[state.range(0)][1];
    DeviceFrame frame(width, height);
    for (auto _ : state) {
        CJpeg jpeg;
        jpeg.Compress(frame.bgr.data(), uint32_t(width), uint32_t(height));
        benchmark::DoNotOptimize(jpeg.m_size);
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " JPEG q75");
}

// What the design measured first: GStreamer's converter into BGR, then a flip by row copies.
void GstConvertAndFlip(benchmark::State& state) {
    const int width = Sizes[state.range(0)][0];
    const int height = Sizes[state.range(0)][1];
    DeviceFrame frame(width, height);
    GstVideoInfo bgr;
    gst_video_info_set_format(&bgr, GST_VIDEO_FORMAT_BGR, width, height);
    GstVideoConverter* converter = gst_video_converter_new(&frame.info, &bgr, nullptr);
    const BufferPtr converted(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&bgr), nullptr));
    std::vector<uint8_t> flipped(size_t(width) * height * 3);
    for (auto _ : state) {
        GstVideoFrame in;
        GstVideoFrame out;
        gst_video_frame_map(&in, &frame.info, gst_sample_get_buffer(frame.sample.get()),
                            GST_MAP_READ);
        gst_video_frame_map(&out, &bgr, converted.get(), GST_MAP_WRITE);
        gst_video_converter_frame(converter, &in, &out);
        const auto* rows = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
        for (int y = 0; y < height; ++y) {
            std::memcpy(flipped.data() + size_t(height - 1 - y) * width * 3,
                        rows + size_t(y) * stride, size_t(width) * 3);
        }
        gst_video_frame_unmap(&out);
        gst_video_frame_unmap(&in);
        benchmark::DoNotOptimize(flipped[0]);
    }
    gst_video_converter_free(converter);
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " videoconvert+flip");
}

// The raw formats cameras send, and JPEG decoders' output (full range).
struct RawFormat {
    const char* name;
    const char* caps;
};
const RawFormat Formats[] = {
    {"YUY2", "format=YUY2"},
    {"UYVY", "format=UYVY"},
    {"NV12", "format=NV12"},
    {"I420", "format=I420"},
    {"I420 full range", "format=I420, colorimetry=1:4:0:0"},
    {"Y42B full range", "format=Y42B, colorimetry=1:4:0:0"},
    {"Y444 full range", "format=Y444, colorimetry=1:4:0:0"},
    {"BGR", "format=BGR"},
    {"RGB", "format=RGB"},
    {"BGRx", "format=BGRx"},
};

// The test picture in one raw format, top row first, made by GStreamer's converter.
struct RawFrame {
    CapsPtr caps;
    BufferPtr buffer;
    GstVideoInfo info;

    RawFrame(const RawFormat& format, int width, int height) {
        const std::vector<uint8_t> bgr = MakeTestFrame(uint32_t(width), uint32_t(height));
        GstVideoInfo packed;
        gst_video_info_set_format(&packed, GST_VIDEO_FORMAT_BGR, width, height);
        const BufferPtr top(
            gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&packed), nullptr));
        GstVideoFrame in;
        gst_video_frame_map(&in, &packed, top.get(), GST_MAP_WRITE);
        auto* rows = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0));
        for (int y = 0; y < height; ++y) {
            std::memcpy(rows + size_t(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0),
                        bgr.data() + size_t(height - 1 - y) * width * 3, size_t(width) * 3);
        }
        caps.reset(gst_caps_from_string((std::string("video/x-raw, ") + format.caps +
                                         ", width=" + std::to_string(width) +
                                         ", height=" + std::to_string(height))
                                            .c_str()));
        gst_video_info_from_caps(&info, caps.get());
        buffer.reset(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr));
        GstVideoFrame out;
        gst_video_frame_map(&out, &info, buffer.get(), GST_MAP_WRITE);
        GstVideoConverter* converter = gst_video_converter_new(&packed, &info, nullptr);
        gst_video_converter_frame(converter, &in, &out);
        gst_video_converter_free(converter);
        gst_video_frame_unmap(&out);
        gst_video_frame_unmap(&in);
    }
};

// The YUV routes before the one-pass rows: libyuv's whole-frame calls, and for packed 4:2:2 its
// rows through one ARGB row (libyuv picks the kernels). 0 when the format had no other route.
bool PreviousRoute(const GstVideoFrame& frame, const libyuv::YuvConstants* matrix,
                   std::vector<uint8_t>& row, uint8_t* out) {
    const int width = GST_VIDEO_FRAME_WIDTH(&frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
    const int outStride = width * 3;
    auto comp = [&](int c) {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
    };
    auto stride = [&](int c) { return GST_VIDEO_FRAME_COMP_STRIDE(&frame, c); };
    switch (GST_VIDEO_FRAME_FORMAT(&frame)) {
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY: {
        // The test picture is BT.601 limited range, the matrix of libyuv's plain calls.
        const bool uyvy = GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_UYVY;
        row.resize(size_t(width) * 4);
        for (int y = 0; y < height; ++y) {
            (uyvy ? libyuv::UYVYToARGB : libyuv::YUY2ToARGB)(comp(0) + size_t(y) * stride(0), 0,
                                                             row.data(), 0, width, 1);
            libyuv::ARGBToRGB24(row.data(), 0, out + size_t(height - 1 - y) * outStride, 0, width,
                                1);
        }
        return true;
    }
    case GST_VIDEO_FORMAT_NV12:
        libyuv::NV12ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), out, outStride, matrix,
                                  width, -height);
        return true;
    case GST_VIDEO_FORMAT_I420:
        libyuv::I420ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), comp(2), stride(2), out,
                                  outStride, matrix, width, -height);
        return true;
    case GST_VIDEO_FORMAT_Y42B:
        libyuv::I422ToRGB24Matrix(comp(0), stride(0), comp(1), stride(1), comp(2), stride(2), out,
                                  outStride, matrix, width, -height);
        return true;
    default:
        return false;
    }
}

const libyuv::YuvConstants* MatrixOf(const GstVideoInfo& info) {
    if (info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255) {
        return &libyuv::kYuvJPEGConstants;
    }
    return info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709 ? &libyuv::kYuvH709Constants
                                                                   : &libyuv::kYuvI601Constants;
}

// Arguments: format, then 0 for today's route, 1 for the previous one.
void Convert(benchmark::State& state) {
    const RawFormat& format = Formats[state.range(0)];
    const bool previous = state.range(1) == 1;
    const int width = 1280;
    const int height = 720;
    RawFrame frame(format, width, height);
    platform::dshow::FramePath path;
    if (!path.Configure(frame.caps.get())) {
        state.SkipWithError("format refused");
        return;
    }
    std::vector<uint8_t> out(path.FrameBytes());
    std::vector<uint8_t> row;
    bool changed = true;
    for (auto _ : state) {
        if (previous) {
            GstVideoFrame mapped;
            gst_video_frame_map(&mapped, &frame.info, frame.buffer.get(), GST_MAP_READ);
            changed = PreviousRoute(mapped, MatrixOf(frame.info), row, out.data());
            gst_video_frame_unmap(&mapped);
            if (!changed) {
                path.Convert(frame.buffer.get(), out.data());
            }
        } else {
            path.Convert(frame.buffer.get(), out.data());
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetLabel(std::string("1280x720 ") + format.name +
                   (previous ? (changed ? " previous route" : " previous route (unchanged)")
                             : " today's route"));
}

void ConvertArguments(benchmark::internal::Benchmark* bench) {
    for (int i = 0; i < int(std::size(Formats)); ++i) {
        bench->Args({i, 0})->Args({i, 1});
    }
}

BENCHMARK(Grabber)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(GstConvertAndFlip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert)->Apply(ConvertArguments)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
