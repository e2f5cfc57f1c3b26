// SPDX-License-Identifier: MIT
// CJpeg::Compress per frame beside a bare library encode of the same frame into a reused buffer,
// and beside the library's TurboJPEG interface.
#include "encode/Jpeg.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "TestFrame.h"

namespace {

struct Size {
    uint32_t width, height;
};

struct Mode {
    const char* name;
    int smoothing;
    int gray;
};

constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
constexpr Mode kModes[] = {{"colour", 0, 0}, {"gray", 0, 1}, {"smoothing", 1, 0}};
constexpr int kQuality = 75;
constexpr double kGoal = 1.05;

// The floor: one compressor kept for the whole run and a destination over one buffer that never
// grows, so only the library's own per-image work is left.
class BareEncoder {
public:
    explicit BareEncoder(size_t capacity) : m_buffer(capacity) {
        m_cinfo.err = jpeg_std_error(&m_err);
        jpeg_create_compress(&m_cinfo);
        m_dest.init_destination = [](j_compress_ptr) {};
        m_dest.empty_output_buffer = [](j_compress_ptr) -> boolean { return FALSE; };
        m_dest.term_destination = [](j_compress_ptr) {};
        m_cinfo.dest = &m_dest;
    }
    ~BareEncoder() { jpeg_destroy_compress(&m_cinfo); }
    BareEncoder(const BareEncoder&) = delete;
    BareEncoder& operator=(const BareEncoder&) = delete;

    size_t Encode(const uint8_t* pixels, uint32_t width, uint32_t height, const Mode& mode) {
        m_dest.next_output_byte = m_buffer.data();
        m_dest.free_in_buffer = m_buffer.size();
        m_cinfo.image_width = width;
        m_cinfo.image_height = height;
        m_cinfo.input_components = 3;
        m_cinfo.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&m_cinfo);
        jpeg_set_quality(&m_cinfo, kQuality, TRUE);
        m_cinfo.smoothing_factor = mode.smoothing;
        if (mode.gray == 1) {
            jpeg_set_colorspace(&m_cinfo, JCS_GRAYSCALE);
        }
        jpeg_start_compress(&m_cinfo, TRUE);
        const size_t stride = size_t{width} * 3;
        while (m_cinfo.next_scanline < height) {
            JSAMPROW row =
                const_cast<JSAMPLE*>(pixels + (height - 1 - m_cinfo.next_scanline) * stride);
            jpeg_write_scanlines(&m_cinfo, &row, 1);
        }
        jpeg_finish_compress(&m_cinfo);
        return m_buffer.size() - m_dest.free_in_buffer;
    }

private:
    jpeg_error_mgr m_err;
    jpeg_compress_struct m_cinfo;
    jpeg_destination_mgr m_dest;
    std::vector<JOCTET> m_buffer;
};

std::string Name(const char* kind, const Size& size, const Mode& mode) {
    return std::string(kind) + "/" + std::to_string(size.width) + "x" +
           std::to_string(size.height) + "/" + mode.name;
}

void RunFloor(benchmark::State& state, Size size, Mode mode) {
    const std::vector<uint8_t> frame = MakeTestFrame(size.width, size.height);
    BareEncoder encoder(frame.size() + 65536); // room for any JPEG of this frame
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encoder.Encode(frame.data(), size.width, size.height, mode);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["jpeg_kB"] = bytes / 1000.0;
}

void RunCJpeg(benchmark::State& state, Size size, Mode mode) {
    const std::vector<uint8_t> frame = MakeTestFrame(size.width, size.height);
    size_t bytes = 0;
    for (auto _ : state) {
        // As the camera session does for every frame.
        auto* jpeg = new CJpeg;
        jpeg->m_gray = mode.gray;
        jpeg->m_quality = kQuality;
        jpeg->m_smoothing = mode.smoothing;
        jpeg->Compress(frame.data(), size.width, size.height);
        bytes = jpeg->m_size;
        benchmark::DoNotOptimize(jpeg->m_data);
        delete jpeg;
    }
    state.counters["jpeg_kB"] = bytes / 1000.0;
}

// The library's TurboJPEG interface on the same bottom-up BGR frame: one handle and one output
// buffer for the whole run. It has no smoothing option.
void RunTurbo(benchmark::State& state, Size size, Mode mode) {
    const std::vector<uint8_t> frame = MakeTestFrame(size.width, size.height);
    tjhandle handle = tjInitCompress();
    const int sampling = mode.gray == 1 ? TJSAMP_GRAY : TJSAMP_420;
    unsigned long capacity = tjBufSize(int(size.width), int(size.height), sampling);
    unsigned char* buffer = tjAlloc(int(capacity));
    unsigned long bytes = 0;
    for (auto _ : state) {
        bytes = capacity;
        if (tjCompress2(handle, frame.data(), int(size.width), 0, int(size.height), TJPF_BGR,
                        &buffer, &bytes, sampling, kQuality,
                        TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(buffer[0]);
    }
    // The same bytes as CJpeg's, or the comparison means nothing.
    CJpeg jpeg;
    jpeg.m_gray = mode.gray;
    jpeg.Compress(frame.data(), size.width, size.height);
    state.counters["same_bytes"] =
        jpeg.m_size == bytes && std::memcmp(jpeg.m_data, buffer, bytes) == 0 ? 1 : 0;
    state.counters["jpeg_kB"] = double(bytes) / 1000.0;
    tjFree(buffer);
    tjDestroy(handle);
}

// Prints the usual table and keeps each benchmark's median time per frame for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.repetitions <= 1 && run.run_type == Run::RT_Iteration;
            if (!run.error_occurred && (single || run.aggregate_name == "median")) {
                m_ms[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> m_ms;
};

void PrintSummary(const std::map<std::string, double>& ms) {
    std::printf("\nms per frame (median), CJpeg against the bare library encode, quality %d\n",
                kQuality);
    std::printf("%-22s %10s %10s %8s %10s %8s\n", "frame", "floor", "CJpeg", "ratio", "TurboJPEG",
                "CJpeg/TJ");
    for (const Size& size : kSizes) {
        for (const Mode& mode : kModes) {
            const auto floor = ms.find(Name("floor", size, mode));
            const auto ours = ms.find(Name("CJpeg", size, mode));
            if (floor == ms.end() || ours == ms.end()) {
                continue;
            }
            const double ratio = ours->second / floor->second;
            const bool goal = size.height >= 720;
            const auto turbo = ms.find(Name("TurboJPEG", size, mode));
            char turboText[64] = "";
            if (turbo != ms.end()) {
                std::snprintf(turboText, sizeof turboText, " %10.3f %8.3f", turbo->second,
                              ours->second / turbo->second);
            } else {
                std::snprintf(turboText, sizeof turboText, " %10s %8s", "-", "-");
            }
            std::printf("%-22s %10.3f %10.3f %8.3f%s%s\n", Name("", size, mode).substr(1).c_str(),
                        floor->second, ours->second, ratio, turboText,
                        goal ? (ratio <= kGoal ? "  goal met" : "  goal missed") : "");
        }
    }
    std::printf("goal: ratio at most %.2f at 1280x720 and 1920x1080\n", kGoal);
    std::printf("TurboJPEG: tjCompress2 of the same frame (BGR, bottom-up, 4:2:0, integer DCT),\n"
                "one handle and buffer for the run; its same_bytes counter is 1 when its JPEG\n"
                "is CJpeg's byte for byte\n");
}

} // namespace

int main(int argc, char** argv) {
    // Repeated and shuffled by default, so a noisy moment on a shared machine hits both sides.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string minTime = "--benchmark_min_time=0.2";
    args.insert(args.begin() + 1,
                {repetitions.data(), interleave.data(), aggregates.data(), minTime.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    for (const Size& size : kSizes) {
        for (const Mode& mode : kModes) {
            benchmark::RegisterBenchmark(Name("floor", size, mode).c_str(), RunFloor, size, mode)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(Name("CJpeg", size, mode).c_str(), RunCJpeg, size, mode)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            if (mode.smoothing == 0) {
                benchmark::RegisterBenchmark(Name("TurboJPEG", size, mode).c_str(), RunTurbo, size,
                                             mode)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    PrintSummary(collector.m_ms);
    return 0;
}
