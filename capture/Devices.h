// SPDX-License-Identifier: MIT
// The capture device catalogue: devices known by their friendly names.
#pragma once

#include "platform/dshow/DShow.h"
#include "platform/win/Window.h"

// Appends the friendly name of every device of the category to the combo box, in the
// framework's order: video input devices when audio is false, audio input devices when true.
void ListDevices(HWND combo, bool audio);

// The first video input device whose friendly name equals name exactly, with one reference for
// the caller; null when none matches.
IMoniker* FindDevice(const WCHAR* name);
