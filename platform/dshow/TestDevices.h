// SPDX-License-Identifier: MIT
// The test interface of the capture layer: synthetic devices, chosen call failures, call counts.
#pragma once

#include <string>

#include "platform/com/Com.h"
#include "platform/dshow/HookTypes.h"
#include "platform/dshow/LayerState.h"
#include "platform/dshow/SyntheticDevice.h"

namespace platform::dshow {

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
// Whether the enumeration asks the system for its real devices; tests turn them off so that
// the list holds exactly what they registered.
void SetRealDevicesShown(bool shown);
// The name and behaviour of the built-in "Test Pattern Camera" (ORVELLE_TEST_CAMERA=1).
SyntheticDevice TestPatternCamera();

// From the (skip + 1)-th call on, the call returns result. A failure code replaces the call;
// a success code other than S_OK lets the call do its work and then returns the code.
void InjectResult(Call call, HRESULT result, int skip = 0);
// Removes every injected result and zeroes the call counts.
void ClearInjectedResults();
// How often the call was made since the last ClearInjectedResults.
int CallCount(Call call);

// What the last SetFormat accepted (HookTypes.h); all 0 before any.
AcceptedFormat LastAcceptedFormat();

// Capture pipelines not yet torn down, in every graph of the process: a run given up while its
// device still blocks is torn down by its own thread once the device lets go.
int LivePipelines();

// The capture layer's clocks (LayerState.h), which tests may shorten; the defaults are the
// product's.
void SetCaptureClocks(const CaptureClocks& clocks);
CaptureClocks GetCaptureClocks();

// Stops and drops the process's device monitors, so that the next walk starts new ones: for a
// test that registers a device provider or starts a PipeWire daemon of its own. Refused (false)
// while a capture pipeline lives, since a PipeWire source shares the monitor's connection.
bool ForgetDeviceMonitors();

} // namespace platform::dshow
