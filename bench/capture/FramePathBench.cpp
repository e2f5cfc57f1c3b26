// SPDX-License-Identifier: MIT
// Per-frame cost of the sample grabber (YUY2 to bottom-up BGR, then BufferCB) against the JPEG
// encode of the same frame and against GStreamer's own converter plus a row flip.
#include <benchmark/benchmark.h>
#include <gst/video/video.h>

#include <cstring>
#include <vector>

#include "TestFrame.h"
#include "encode/Jpeg.h"
#include "platform/dshow/Filters.h"

namespace {

using orvelle::dshow::SampleGrabber;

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
    GstSample* sample = nullptr;
    std::vector<uint8_t> bgr; // the same picture as the system's frame, for the encoder

    DeviceFrame(int width, int height) {
        bgr = MakeTestFrame(uint32_t(width), uint32_t(height));
        GstVideoInfo packed;
        gst_video_info_set_format(&packed, GST_VIDEO_FORMAT_BGR, width, height);
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_YUY2, width, height);
        GstBuffer* top = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&packed), nullptr);
        GstVideoFrame in;
        gst_video_frame_map(&in, &packed, top, GST_MAP_WRITE);
        auto* rows = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&in, 0));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, 0);
        for (int y = 0; y < height; ++y) {
            std::memcpy(rows + size_t(y) * stride, bgr.data() + size_t(height - 1 - y) * width * 3,
                        size_t(width) * 3);
        }
        GstBuffer* yuy2 = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame out;
        gst_video_frame_map(&out, &info, yuy2, GST_MAP_WRITE);
        GstVideoConverter* converter = gst_video_converter_new(&packed, &info, nullptr);
        gst_video_converter_frame(converter, &in, &out);
        gst_video_converter_free(converter);
        gst_video_frame_unmap(&out);
        gst_video_frame_unmap(&in);
        gst_buffer_unref(top);
        GstCaps* caps = gst_video_info_to_caps(&info);
        sample = gst_sample_new(yuy2, caps, nullptr, nullptr);
        gst_caps_unref(caps);
        gst_buffer_unref(yuy2);
    }
    ~DeviceFrame() { gst_sample_unref(sample); }
};

const int Sizes[][2] = {{1280, 720}, {1920, 1080}};

void Grabber(benchmark::State& state) {
    const int width = Sizes[state.range(0)][0];
    const int height = Sizes[state.range(0)][1];
    DeviceFrame frame(width, height);
    NullCallback callback;
    auto* grabber = new SampleGrabber;
    grabber->SetCallback(&callback, 1);
    orvelle::dshow::ElementPtr sink =
        grabber->CreateSink(width, height, 0, false, std::make_shared<orvelle::dshow::SinkLink>());
    for (auto _ : state) {
        grabber->Deliver(frame.sample);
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
    GstBuffer* converted = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&bgr), nullptr);
    std::vector<uint8_t> flipped(size_t(width) * height * 3);
    for (auto _ : state) {
        GstVideoFrame in;
        GstVideoFrame out;
        gst_video_frame_map(&in, &frame.info, gst_sample_get_buffer(frame.sample), GST_MAP_READ);
        gst_video_frame_map(&out, &bgr, converted, GST_MAP_WRITE);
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
    gst_buffer_unref(converted);
    gst_video_converter_free(converter);
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " videoconvert+flip");
}

BENCHMARK(Grabber)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(GstConvertAndFlip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
