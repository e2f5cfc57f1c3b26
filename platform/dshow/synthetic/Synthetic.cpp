// SPDX-License-Identifier: MIT
// The synthetic cameras: the devices, their controls, and the test camera and registered ones.
#include "platform/dshow/devices/DeviceList.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dshow/formats/FormatSizes.h"
#include "platform/dshow/formats/Formats.h"
#include "platform/dshow/synthetic/SyntheticDevice.h"
#include "platform/dshow/synthetic/SyntheticSource.h"

namespace platform::dshow {

namespace {

using namespace synthetic;

static_assert(Texture == int32_t(SyntheticDevice::Pattern::Texture));
constexpr uint32_t PatternControl = 1;
constexpr uint32_t MovingBarControl = 2;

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
    DeviceIdentity Identity() const override {
        return {m_config.name, m_config.key, m_config.serial};
    }
    bool Present() const { return m_state->present; }
    void SetPresent(bool present) { m_state->present = present; }
    void SetFrozen(bool frozen) { m_state->frozen = frozen; }
    bool IsVideo() const override { return !m_config.audio; }
    const SyntheticDevice& Config() const { return m_config; }
    bool UsesVideoInfo2() const override { return m_config.videoInfo2; }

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
        return CreatePatternSource(format, m_state,
                                   m_config.encoding == SyntheticDevice::Encoding::Mjpeg);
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
    TheTestCamera()->SetFrozen(false);
    std::lock_guard<std::mutex> guard(syntheticLock);
    Registered().clear();
}

namespace {

// Runs change on every synthetic device of that name, the test camera's included.
template <typename Change> void ChangeNamed(const std::u16string& name, Change change) {
    if (TheTestCamera()->Name() == name) {
        change(*TheTestCamera());
    }
    std::lock_guard<std::mutex> guard(syntheticLock);
    for (const auto& device : Registered()) {
        if (device->Name() == name) {
            change(*device);
        }
    }
}

} // namespace

void SetSyntheticDevicePresent(const std::u16string& name, bool present) {
    ChangeNamed(name, [present](SyntheticCamera& camera) { camera.SetPresent(present); });
}

void SetSyntheticDeviceFrozen(const std::u16string& name, bool frozen) {
    ChangeNamed(name, [frozen](SyntheticCamera& camera) { camera.SetFrozen(frozen); });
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
