// SPDX-License-Identifier: MIT
// Window handles and the one window message the capture code sends.
#pragma once

#include <cstdint>

#include "platform/base/Types.h"

// An opaque handle to a window or control of the desktop toolkit; null is no window.
struct HWND__;
using HWND = HWND__*;

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// Combo box messages. CB_ADDSTRING appends lParam (a zero-terminated UTF-16 string) to the
// list and returns the new item's index, or CB_ERR.
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr LRESULT CB_ERR = -1;

// Delivers a message to the control on the calling thread; CB_ERR for a null handle, a handle
// that is not a combo box, or a message this layer does not carry.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
