// SPDX-License-Identifier: MIT
// The synthetic cameras: prepared YUY2 pattern frames pushed through appsrc, and their controls.
#include "platform/dshow/DeviceList.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dshow/FormatSizes.h"
#include "platform/dshow/Formats.h"
#include "platform/dshow/TestHooks.h"

namespace platform::dshow {

namespace {

enum Pattern : int32_t { Bands = 0, Ramp = 1, Dark = 2, Texture = 3 };
static_assert(Texture == int32_t(SyntheticDevice::Pattern::Texture));
constexpr uint32_t PatternControl = 1;
constexpr uint32_t MovingBarControl = 2;

// The camera's settings, changed from the property dialog while frames flow.
struct PatternState {
    std::atomic<int32_t> pattern{Bands};
    std::atomic<int32_t> movingBar{1};
    std::atomic<bool> present{true};
};

struct Yuv {
    uint8_t y, u, v;
};
// BT.601, limited range, as webcams send it.
constexpr Yuv Red{81, 90, 240};
constexpr Yuv Green{145, 54, 34};
constexpr Yuv Blue{41, 240, 110};
constexpr Yuv White{235, 128, 128};
constexpr Yuv Black{16, 128, 128};
constexpr Yuv Gray{126, 128, 128};

void FillPair(uint8_t* pixel, Yuv left, Yuv right) {
    pixel[0] = left.y;
    pixel[1] = uint8_t((left.u + right.u) / 2);
    pixel[2] = right.y;
    pixel[3] = uint8_t((left.v + right.v) / 2);
}

// Texture: a soft diagonal gradient under fine luma noise, different for every prepared frame.
// The noise's amplitude sets the JPEG's size: 32 levels give about 150 KB at 720p, quality 75.
void DrawTexture(uint8_t* frame, int width, int height, uint32_t seed) {
    constexpr int kAmplitude = 32;
    uint32_t random = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame + size_t(y) * size_t(width) * 2;
        for (int x = 0; x < width; x += 2) {
            const int base =
                70 + (100 * x) / (width > 0 ? width : 1) + (50 * y) / (height > 0 ? height : 1);
            for (int k = 0; k < 2; ++k) {
                // xorshift: cheap, and different enough from one pixel to the next.
                random ^= random << 13;
                random ^= random >> 17;
                random ^= random << 5;
                const int level = base + int(random & 0xFF) * kAmplitude / 256 - kAmplitude / 2;
                row[size_t(x) * 2 + size_t(k) * 2] = uint8_t(level < 16    ? 16
                                                             : level > 235 ? 235
                                                                           : level);
            }
            row[size_t(x) * 2 + 1] = 118;
            row[size_t(x) * 2 + 3] = 138;
        }
    }
}

// One YUY2 frame. Bands: top eighth red, green and blue thirds, bottom eighth white, black in
// between; the moving bar is a gray column whose place depends on the frame number.
void DrawFrame(uint8_t* frame, int width, int height, int pattern, int barLeft, int barWidth,
               int index) {
    if (pattern == Texture) {
        DrawTexture(frame, width, height, uint32_t(index));
        return;
    }
    const int band = height / 8 > 0 ? height / 8 : 1;
    const int third = (width / 3) & ~1;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame + size_t(y) * size_t(width) * 2;
        for (int x = 0; x < width; x += 2) {
            Yuv colour = Black;
            if (pattern == Bands) {
                if (y < band) {
                    colour = x < third ? Red : x < 2 * third ? Green : Blue;
                } else if (y >= height - band) {
                    colour = White;
                }
            } else if (pattern == Ramp) {
                const auto level = uint8_t(16 + (219 * x) / (width > 1 ? width - 1 : 1));
                colour = {level, 128, 128};
            }
            if (barWidth > 0 && y >= band && y < height - band && x >= barLeft &&
                x < barLeft + barWidth) {
                colour = Gray;
            }
            FillPair(row + size_t(x) * 2, colour, colour);
        }
    }
}

// The prepared frames of one stream, shared with every buffer that points into them.
struct Frames {
    std::vector<uint8_t> data;
    size_t frameBytes = 0;
    int count = 0;
    int pattern = -1;
    int movingBar = -1;
};

// Memory for prepared frames is capped; a large picture gets fewer bar positions.
constexpr size_t FrameMemory = 32u << 20;
constexpr int MaxBarPositions = 16;

std::shared_ptr<Frames> PrepareFrames(int width, int height, int pattern, bool movingBar) {
    auto frames = std::make_shared<Frames>();
    frames->frameBytes = size_t(width) * size_t(height) * 2;
    int count = 1;
    // The texture changes from frame to frame, bar or not, as a real picture's noise does.
    if (movingBar || pattern == Texture) {
        const size_t fit = FrameMemory / frames->frameBytes;
        count = fit < 2 ? 2 : fit > size_t(MaxBarPositions) ? MaxBarPositions : int(fit);
    }
    frames->count = count;
    frames->pattern = pattern;
    frames->movingBar = movingBar ? 1 : 0;
    frames->data.resize(frames->frameBytes * size_t(count));
    const int barWidth = movingBar ? ((width / 16) & ~1) : 0;
    for (int i = 0; i < count; ++i) {
        const int barLeft = ((width - barWidth) * i / count) & ~1;
        DrawFrame(frames->data.data() + frames->frameBytes * size_t(i), width, height, pattern,
                  barLeft, barWidth, i);
    }
    return frames;
}

// One running source: pushes the next prepared frame whenever appsrc asks for one.
struct Stream {
    std::shared_ptr<PatternState> state;
    int width = 0;
    int height = 0;
    GstClockTime interval = 0;
    uint64_t number = 0;
    std::shared_ptr<Frames> frames; // the streaming thread's own
};

void ReleaseFrames(gpointer data) {
    delete static_cast<std::shared_ptr<Frames>*>(data);
}

void PushNextFrame(GstAppSrc* source, Stream* stream);

// Called from GStreamer's C code, which an exception must not cross: a frame that cannot be
// made (no memory for the pattern) is not pushed, and the camera reports an error instead.
void OnNeedData(GstAppSrc* source, guint, gpointer data) {
    try {
        PushNextFrame(source, static_cast<Stream*>(data));
    } catch (...) {
        GST_ELEMENT_ERROR(source, RESOURCE, FAILED, ("cannot make the next frame"), (nullptr));
    }
}

void PushNextFrame(GstAppSrc* source, Stream* stream) {
    // A stream of a device that went away pushes nothing more, and so appsrc never asks again.
    if (!stream->state->present) {
        return;
    }
    const int pattern = stream->state->pattern.load();
    const int movingBar = stream->state->movingBar.load();
    if (!stream->frames || stream->frames->pattern != pattern ||
        stream->frames->movingBar != movingBar) {
        stream->frames = PrepareFrames(stream->width, stream->height, pattern, movingBar != 0);
    }
    // Stamp frames on the pipeline's running time; after a stop and a new run, start again.
    GstElement* element = GST_ELEMENT(source);
    if (GstClock* clock = gst_element_get_clock(element)) {
        const GstClockTime now = gst_clock_get_time(clock);
        const GstClockTime base = gst_element_get_base_time(element);
        gst_object_unref(clock);
        const GstClockTime running = now > base ? now - base : 0;
        const GstClockTime next = stream->number * stream->interval;
        if (next > running + 2 * stream->interval || next + 2 * stream->interval < running) {
            stream->number = running / stream->interval;
        }
    }
    const Frames& frames = *stream->frames;
    uint8_t* frame = const_cast<uint8_t*>(frames.data.data()) +
                     frames.frameBytes * size_t(stream->number % uint64_t(frames.count));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, frame, frames.frameBytes, 0, frames.frameBytes,
        new std::shared_ptr<Frames>(stream->frames), &ReleaseFrames);
    GST_BUFFER_PTS(buffer) = stream->number * stream->interval;
    GST_BUFFER_DURATION(buffer) = stream->interval;
    ++stream->number;
    gst_app_src_push_buffer(source, buffer);
}

void DeleteStream(gpointer data) {
    delete static_cast<Stream*>(data);
}

class PatternControls final : public ControlSet {
public:
    explicit PatternControls(std::shared_ptr<PatternState> state) : m_state(std::move(state)) {}

    std::vector<Control> List() override {
        Control pattern;
        pattern.id = PatternControl;
        pattern.name = "Pattern";
        pattern.kind = Control::Kind::Menu;
        pattern.minimum = Bands;
        pattern.maximum = Texture;
        pattern.defaultValue = Bands;
        pattern.menu = {{Bands, "Colour bands"},
                        {Ramp, "Gray ramp"},
                        {Dark, "Black"},
                        {Texture, "Webcam-like texture"}};
        Control bar;
        bar.id = MovingBarControl;
        bar.name = "Moving bar";
        bar.kind = Control::Kind::Boolean;
        bar.minimum = 0;
        bar.maximum = 1;
        bar.defaultValue = 1;
        return {pattern, bar};
    }

    bool Get(uint32_t id, int32_t& value) override {
        if (id == PatternControl) {
            value = m_state->pattern;
            return true;
        }
        if (id == MovingBarControl) {
            value = m_state->movingBar;
            return true;
        }
        return false;
    }

    bool Set(uint32_t id, int32_t value) override {
        if (id == PatternControl && value >= Bands && value <= Texture) {
            m_state->pattern = value;
            return true;
        }
        if (id == MovingBarControl && (value == 0 || value == 1)) {
            m_state->movingBar = value;
            return true;
        }
        return false;
    }

private:
    std::shared_ptr<PatternState> m_state;
};

class SyntheticCamera final : public Device {
public:
    explicit SyntheticCamera(SyntheticDevice config)
        : m_config(std::move(config)), m_state(std::make_shared<PatternState>()) {
        m_state->pattern = int32_t(m_config.pattern);
        if (m_config.sizes.empty()) {
            for (const FrameSize& size : FormatListSizes) {
                m_config.sizes.push_back({size.width, size.height});
            }
        }
        if (m_config.minRate < 1) {
            m_config.minRate = 1;
        }
        if (m_config.maxRate < m_config.minRate) {
            m_config.maxRate = m_config.minRate;
        }
    }

    std::u16string Name() const override { return m_config.name; }
    bool Present() const { return m_state->present; }
    void SetPresent(bool present) { m_state->present = present; }
    bool IsVideo() const override { return !m_config.audio; }
    const SyntheticDevice& Config() const { return m_config; }
    bool UsesVideoInfo2() const override { return m_config.videoInfo2; }
    bool NeedsClockSync() const override { return true; }

    CapsPtr Formats() const override {
        CapsPtr caps(gst_caps_new_empty());
        const bool jpeg = m_config.encoding == SyntheticDevice::Encoding::Mjpeg;
        for (const auto& size : m_config.sizes) {
            GstStructure* s =
                jpeg ? gst_structure_new_empty("image/jpeg")
                     : gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "YUY2", nullptr);
            gst_structure_set(s, "width", G_TYPE_INT, gint(size.width), "height", G_TYPE_INT,
                              gint(size.height), nullptr);
            if (m_config.minRate == m_config.maxRate) {
                gst_structure_set(s, "framerate", GST_TYPE_FRACTION, gint(m_config.maxRate), 1,
                                  nullptr);
            } else {
                gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, gint(m_config.minRate),
                                  1, gint(m_config.maxRate), 1, nullptr);
            }
            gst_caps_append_structure(caps.get(), s);
        }
        return caps;
    }

    CapsPtr CurrentFormat() const override {
        CapsPtr formats = Formats();
        return DefaultFormat(formats.get());
    }

    ElementPtr CreateSource(const GstCaps* format) override {
        if (format == nullptr || gst_caps_get_size(format) == 0) {
            return nullptr;
        }
        const GstStructure* s = gst_caps_get_structure(format, 0);
        auto stream = std::make_unique<Stream>();
        gint num = 0;
        gint den = 1;
        if (!gst_structure_get_int(s, "width", &stream->width) ||
            !gst_structure_get_int(s, "height", &stream->height) ||
            !gst_structure_get_fraction(s, "framerate", &num, &den) || num <= 0 || den <= 0 ||
            stream->width <= 0 || stream->height <= 0 || stream->width % 2 != 0) {
            return nullptr;
        }
        stream->interval = gst_util_uint64_scale(GST_SECOND, guint64(den), guint64(num));
        stream->state = m_state;

        // A plugin missing from the machine, or a bin that refuses an element, fails the
        // source: the graph then fails to connect.
        ElementPtr bin = Adopt(gst_bin_new(nullptr));
        ElementPtr source = Adopt(gst_element_factory_make("appsrc", nullptr));
        if (!bin || !source) {
            return nullptr;
        }
        CapsPtr raw(gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT, stream->width,
            "height", G_TYPE_INT, stream->height, "framerate", GST_TYPE_FRACTION, num, den,
            "colorimetry", G_TYPE_STRING, "bt601", "interlace-mode", G_TYPE_STRING, "progressive",
            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
        const guint64 frameBytes = guint64(stream->width) * guint64(stream->height) * 2;
        g_object_set(source.get(), "caps", raw.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                     "do-timestamp", FALSE, "max-bytes", 2 * frameBytes, "min-latency", gint64(0),
                     nullptr);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = &OnNeedData;
        gst_app_src_set_callbacks(GST_APP_SRC(source.get()), &callbacks, stream.release(),
                                  &DeleteStream);
        if (!gst_bin_add(GST_BIN(bin.get()), source.get())) {
            return nullptr;
        }
        GstElement* last = source.get(); // held by the bin from here on
        if (m_config.encoding == SyntheticDevice::Encoding::Mjpeg) {
            ElementPtr encoder = Adopt(gst_element_factory_make("jpegenc", nullptr));
            if (!encoder || !gst_bin_add(GST_BIN(bin.get()), encoder.get()) ||
                !gst_element_link(last, encoder.get())) {
                return nullptr;
            }
            last = encoder.get();
        }
        PadPtr pad(gst_element_get_static_pad(last, "src"));
        GstPad* ghost = pad ? gst_ghost_pad_new("src", pad.get()) : nullptr;
        // The bin sinks the new pad's floating reference, also when it refuses it.
        if (ghost == nullptr || !gst_element_add_pad(bin.get(), ghost)) {
            return nullptr;
        }
        return bin;
    }

    std::unique_ptr<ControlSet> OpenControls() override {
        return std::make_unique<PatternControls>(m_state);
    }

private:
    SyntheticDevice m_config;
    std::shared_ptr<PatternState> m_state;
};

// Guards the registered devices; tests change them between walks.
std::mutex syntheticLock;
std::vector<std::shared_ptr<SyntheticCamera>>& Registered() {
    static std::vector<std::shared_ptr<SyntheticCamera>> devices;
    return devices;
}

bool TestCameraEnabled() {
    const char* value = std::getenv("ORVELLE_TEST_CAMERA");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::shared_ptr<SyntheticCamera> TheTestCamera() {
    // One camera for the process, so its settings outlive a session.
    static const std::shared_ptr<SyntheticCamera> camera =
        std::make_shared<SyntheticCamera>(TestPatternCamera());
    return camera;
}

} // namespace

bool FailsPropertyBag(const Device& device) {
    const auto* camera = dynamic_cast<const SyntheticCamera*>(&device);
    return camera != nullptr && camera->Config().failPropertyBag;
}

bool FailsFriendlyName(const Device& device) {
    const auto* camera = dynamic_cast<const SyntheticCamera*>(&device);
    return camera != nullptr && camera->Config().failFriendlyName;
}

SyntheticDevice TestPatternCamera() {
    SyntheticDevice camera;
    camera.name = u"Test Pattern Camera";
    return camera;
}

void RegisterSyntheticDevice(const SyntheticDevice& device) {
    std::lock_guard<std::mutex> guard(syntheticLock);
    Registered().push_back(std::make_shared<SyntheticCamera>(device));
}

void ClearSyntheticDevices() {
    TheTestCamera()->SetPresent(true);
    std::lock_guard<std::mutex> guard(syntheticLock);
    Registered().clear();
}

void SetSyntheticDevicePresent(const std::u16string& name, bool present) {
    if (TheTestCamera()->Name() == name) {
        TheTestCamera()->SetPresent(present);
    }
    std::lock_guard<std::mutex> guard(syntheticLock);
    for (const auto& device : Registered()) {
        if (device->Name() == name) {
            device->SetPresent(present);
        }
    }
}

std::vector<std::shared_ptr<Device>> SyntheticDevices(bool audio) {
    std::vector<std::shared_ptr<Device>> devices;
    if (!audio && TestCameraEnabled() && TheTestCamera()->Present()) {
        devices.push_back(TheTestCamera());
    }
    std::lock_guard<std::mutex> guard(syntheticLock);
    for (const auto& device : Registered()) {
        if (device->IsVideo() != audio && device->Present()) {
            devices.push_back(device);
        }
    }
    return devices;
}

} // namespace platform::dshow
