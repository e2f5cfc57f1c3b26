// SPDX-License-Identifier: MIT
// What the layer's product code reads that its tests may set: whether the system's devices are
// listed; and what tests may read or reset: the count of live pipelines, the device monitors.
#pragma once

namespace platform::dshow {

// Whether the walks include the system's devices; tests turn them off so that the list holds
// exactly what they registered.
bool RealDevicesShown();
void SetRealDevicesShown(bool shown);

// Counts pipelines made and torn down, and of those the ones whose source is PipeWire's.
void CountPipeline(int change, bool pipewire);
// Capture pipelines not yet torn down, in every graph of the process: a run given up while its
// device still blocks is torn down by its own thread once the device lets go.
int LivePipelines();
// Pipelines of PipeWire's sources not yet torn down: while any lives, PipeWire's provider
// must not be stopped.
int LivePipeWirePipelines();
// Pipelines made so far in the process, torn down or not: a start makes one, and so does each
// try to take a lost device up again; a test counts the tries by it.
int PipelinesMade();

// Stops and drops the process's device monitors (DeviceMonitor.cpp), so that the next walk
// starts new ones: for a test that registers a device provider or starts a PipeWire daemon of
// its own. Refused (false) while a capture pipeline lives, since a PipeWire source shares the
// monitor's connection.
bool ForgetDeviceMonitors();

} // namespace platform::dshow
