// SPDX-License-Identifier: MIT
// Formats for people: what a device offers and what was asked of it, as the error texts say them.
#pragma once

#include <string>

#include "platform/dshow/DShow.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

// The sizes and rates that formats offer, for people: "1280x800 at 30 fps, 640x480 at 5 to 30
// fps"; each size and rate once, whatever the encodings.
std::string DescribeFormats(const GstCaps* formats);

// A size and frame interval, for people: "320x240 at 30 fps".
std::string DescribeSize(LONG width, LONG height, REFERENCE_TIME interval);

} // namespace platform::dshow
