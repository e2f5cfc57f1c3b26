// SPDX-License-Identifier: MIT
// How one V4L2 control description becomes a Control (kept apart so it can be checked without a
// device).
#pragma once

#include <linux/videodev2.h>

#include <optional>

#include "platform/controls/Controls.h"

namespace platform {

// The control as the dialog shows it, or nothing for kinds it cannot show: disabled controls,
// control classes, buttons, strings, 64-bit and compound values, and write-only controls (relative
// moves such as "Pan, Relative" have no value to show). Menu items are not filled in here.
std::optional<Control> DescribeV4l2Control(const v4l2_queryctrl& query);

} // namespace platform
