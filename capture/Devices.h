// SPDX-License-Identifier: MIT
// The capture device catalogue: devices known by their friendly names.
#pragma once

#include <string>
#include <vector>

#include "platform/dshow/DShow.h"
#include "platform/win/Window.h"

// Appends the friendly name of every device of the category to the combo box, in the
// framework's order: video input devices when audio is false, audio input devices when true.
void ListDevices(HWND combo, bool audio);

// The first video input device whose friendly name equals name exactly, with one reference for
// the caller; null when none matches.
IMoniker* FindDevice(const WCHAR* name);
// As FindDevice, but of the devices of that name the one that identity (a ListedCamera's, may be
// null or empty) names, when one is listed (SameCamera).
IMoniker* FindDevice(const WCHAR* name, const WCHAR* identity);

// A video input device as the window lists it: its friendly name, and what tells it from others
// of that name across replugs and restarts (its "Identity"; empty when it has none).
struct ListedCamera {
    std::u16string name;
    std::u16string identity;
};
// The video input devices in the framework's order, as ListDevices lists them.
std::vector<ListedCamera> ListCameras();
// Whether a kept identity names the listed one: the same serial (the camera plugged in
// elsewhere) where both have one, else the same key. An empty kept identity names none.
bool SameCamera(const std::u16string& kept, const std::u16string& identity);

// The sizes the device of that name offers, each with its fastest rate, for people:
// "160x120 at 30 fps, 640x480 at 15 fps"; empty when it offers none or cannot be asked.
std::string OfferedSizes(const WCHAR* name);

// Calls notify(context) on a capture thread whenever the device list may have changed (a device
// came or went, the system's device service came back); it should only hand the news to the
// window thread. Null stops it; once that returns, the old one is not called any more.
void NotifyDeviceChanges(void (*notify)(void*), void* context);
