// SPDX-License-Identifier: MIT
// A capture device as the layer sees it: a name, the formats it offers and a source element.
#pragma once

#include <memory>
#include <string>

#include "platform/controls/Controls.h"
#include "platform/dshow/devices/DeviceIdentity.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

class Device {
public:
    virtual ~Device() = default;

    virtual std::u16string Name() const = 0;
    virtual bool IsVideo() const { return true; }
    // The device node of a V4L2 camera, empty when it has none.
    virtual std::string DevicePath() const { return {}; }
    // What tells it from another device of its name; the name alone unless told otherwise.
    virtual DeviceIdentity Identity() const { return {Name(), {}, {}}; }
    // The system's object for it while it is listed, which the system's news of its removal
    // names; null for a device without one.
    virtual const void* Handle() const { return nullptr; }

    // Every format it offers: raw video and JPEG, in system memory.
    virtual CapsPtr Formats() const = 0;
    // Its current format, fixed.
    virtual CapsPtr CurrentFormat() const = 0;
    // Whether its current format is described by a VIDEOINFOHEADER2.
    virtual bool UsesVideoInfo2() const { return false; }
    // A new source element that delivers format, fixed caps taken from Formats().
    virtual ElementPtr CreateSource(const GstCaps* format) = 0;
    // A source that does not pace itself needs the sink to follow the clock.
    virtual bool NeedsClockSync() const { return false; }
    // Its controls for the property dialog; null when it offers none.
    virtual std::unique_ptr<ControlSet> OpenControls() = 0;
};

} // namespace platform::dshow
