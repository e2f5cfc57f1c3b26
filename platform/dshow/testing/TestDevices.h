// SPDX-License-Identifier: MIT
// The test interface of the capture layer, for tests alone (no product source includes it):
// synthetic devices (SyntheticDevice.h); the clocks a test hands to the graphs it makes
// (CaptureClocks.h); the system's devices shown, live pipelines and the device monitors dropped
// (LayerState.h); chosen call results, call counts and what SetFormat accepted (HookTypes.h).
#pragma once

#include "platform/dshow/CaptureClocks.h"
#include "platform/dshow/plumbing/LayerState.h"
#include "platform/dshow/synthetic/SyntheticDevice.h"
#include "platform/dshow/testing/HookTypes.h"
