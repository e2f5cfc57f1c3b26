// SPDX-License-Identifier: MIT
// What a synthetic device is made of, and the layer's list of them that tests add to.
#pragma once

#include <string>
#include <vector>

#include "platform/com/Com.h"

namespace platform::dshow {

// A device that exists only in this process. It delivers a pattern whose top rows are red,
// green and blue thirds and whose bottom rows are white, so tests can tell the frame's
// orientation and colour order apart.
struct SyntheticDevice {
    enum class Encoding { Yuy2, Mjpeg };
    // The "Pattern" control's values. Texture: fine noise that changes every frame, whose JPEG
    // is the size of a real webcam's (about 150 KB at 720p, quality 75), for cases that depend
    // on bytes per second.
    enum class Pattern { Bands, Ramp, Dark, Texture };
    struct Size {
        LONG width;
        LONG height;
    };

    std::u16string name;
    Encoding encoding = Encoding::Yuy2;
    std::vector<Size> sizes; // empty: the fourteen sizes of the format list
    LONG minRate = 1;        // offered at minRate to maxRate frames per second
    LONG maxRate = 30;
    bool videoInfo2 = false;          // its current format is described by a VIDEOINFOHEADER2
    bool failPropertyBag = false;     // BindToStorage fails
    bool failFriendlyName = false;    // the bag opens, Read("FriendlyName") fails
    bool audio = false;               // an audio input device (listed only, never bound)
    Pattern pattern = Pattern::Bands; // the pattern it starts with
    // What tells it from others of its name, as a system's device gives it (DeviceIdentity);
    // empty: known by its name alone.
    std::string key;
    std::string serial;
};

// The name and behaviour of the built-in "Test Pattern Camera" (ORVELLE_TEST_CAMERA=1).
SyntheticDevice TestPatternCamera();
// Appends a device after the real ones and the test camera, in registration order.
void RegisterSyntheticDevice(const SyntheticDevice& device);
// Removes every registered device; the test camera is present again (listed as the environment
// says).
void ClearSyntheticDevices();
// Takes the synthetic devices of that name away, or brings them back, as a PipeWire camera
// whose publisher ends and starts again: while away they are not listed, and their running
// streams stall, with neither an error nor the stream's end.
void SetSyntheticDevicePresent(const std::u16string& name, bool present);
// Freezes the synthetic devices of that name, or lets them go on, as a webcam that hangs for a
// while: still listed, their running streams deliver nothing, and then go on where they are.
void SetSyntheticDeviceFrozen(const std::u16string& name, bool frozen);

class Device;
// Whether a synthetic device was registered to fail its property bag, or its name in the bag.
bool FailsPropertyBag(const Device& device);
bool FailsFriendlyName(const Device& device);

} // namespace platform::dshow
