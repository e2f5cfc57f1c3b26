// SPDX-License-Identifier: MIT
// The test interface of the capture layer: synthetic devices, chosen call failures, call counts.
#pragma once

#include <chrono>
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
};

// Appends a device after the real ones and the test camera, in registration order.
void RegisterSyntheticDevice(const SyntheticDevice& device);
// Removes every registered device; the test camera is present again (listed as the environment
// says).
void ClearSyntheticDevices();
// Takes the synthetic devices of that name away, or brings them back, as a PipeWire camera
// whose publisher ends and starts again: while away they are not listed, and their running
// streams stall, with neither an error nor the stream's end.
void SetSyntheticDevicePresent(const std::u16string& name, bool present);
// Whether the enumeration asks the system for its real devices; tests turn them off so that
// the list holds exactly what they registered.
void SetRealDevicesShown(bool shown);
// The name and behaviour of the built-in "Test Pattern Camera" (ORVELLE_TEST_CAMERA=1).
SyntheticDevice TestPatternCamera();

// The platform calls whose result a test can choose.
enum class Call {
    CreateDeviceEnumerator,
    CreateClassEnumerator,
    EnumNext,
    BindToStorage,
    ReadProperty,
    BindToObject,
    CreateFilterGraph,
    CreateCaptureGraphBuilder,
    SetFiltergraph,
    QueryMediaControl,
    AddFilter,
    FindInterface,
    GetFormat,
    SetFormat,
    CreateSampleGrabber,
    QuerySampleGrabber,
    SetMediaType,
    SetOneShot,
    SetBufferSamples,
    SetCallback,
    CreateNullRenderer,
    RenderStream,
    Run,
    Stop,
    QueryPropertyPages,
    QueryFilterInfo,
    GetPages,
    OpenPropertyFrame,
    Count
};

// From the (skip + 1)-th call on, the call returns result. A failure code replaces the call;
// a success code other than S_OK lets the call do its work and then returns the code.
void InjectResult(Call call, HRESULT result, int skip = 0);
// Removes every injected result and zeroes the call counts.
void ClearInjectedResults();
// How often the call was made since the last ClearInjectedResults.
int CallCount(Call call);

// The last frame interval (100 ns units) that SetFormat accepted, and the size: what tests of
// the format step read back. 0 before any.
struct AcceptedFormat {
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME interval = 0;
    bool videoInfo2 = false;
};
AcceptedFormat LastAcceptedFormat();

// Capture pipelines not yet torn down, in every graph of the process: a run given up while its
// device still blocks is torn down by its own thread once the device lets go.
int LivePipelines();

// The capture layer's clocks, which tests may shorten; the defaults are the product's.
struct CaptureClocks {
    // A start, or a take-up of a device that came back, that has delivered no frame for this
    // long counts as a lost device (a slow first frame alone never fails a start).
    std::chrono::milliseconds firstFrame{20000};
    // While a device is lost, how often it is looked for besides the system's news.
    std::chrono::milliseconds retryPause{2000};
    // A running device that delivers nothing for three of its frame intervals, and never for
    // less than this, is stalled.
    std::chrono::milliseconds stallFloor{2000};
    // A stalled device that is still listed keeps its link for this long (a camera that froze
    // and resumes goes on at once); then it is taken up anew, in case the link itself is stuck.
    std::chrono::milliseconds stallKept{10000};
    // How long Stop waits for a pipeline to let its device go before leaving that to the
    // pipeline's own thread.
    std::chrono::milliseconds stopWait{250};
};
void SetCaptureClocks(const CaptureClocks& clocks);
CaptureClocks GetCaptureClocks();

// Stops and drops the process's device monitors, so that the next walk starts new ones: for a
// test that registers a device provider or starts a PipeWire daemon of its own. Refused (false)
// while a capture pipeline lives, since a PipeWire source shares the monitor's connection.
bool ForgetDeviceMonitors();

} // namespace platform::dshow
