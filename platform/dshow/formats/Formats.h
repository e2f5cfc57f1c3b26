// SPDX-License-Identifier: MIT
// Between device caps and media types: the format list, the current format and SetFormat's choice.
#pragma once

#include "platform/dshow/DShow.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

// The structures of caps that the capture path can take: raw video and JPEG in system memory.
CapsPtr UsableFormats(const GstCaps* caps);

// A fixed default from the formats: the first raw one (JPEG when there is none), nearest to
// 640 x 480 at 30 frames per second.
CapsPtr DefaultFormat(const GstCaps* formats);

// A media type with its format block in task memory, describing fixed caps.
AM_MEDIA_TYPE* MediaTypeFromCaps(const GstCaps* fixed, bool videoInfo2);

// The subtype a fixed caps structure maps to.
GUID SubtypeOfCaps(const GstCaps* fixed);

struct FormatChoice {
    CapsPtr caps;                    // fixed: what the device is asked for
    REFERENCE_TIME deliverEvery = 0; // frames are dropped down to this interval; 0 keeps all
};

// The device format for a size and frame interval: the given subtype first, then the device's
// other raw formats, then JPEG; the size exactly, the requested rate or the next faster one.
// False when no format offers the size at that rate or faster.
bool ChooseFormat(const GstCaps* formats, const GUID& subtype, LONG width, LONG height,
                  REFERENCE_TIME interval, FormatChoice& choice);

// The rate a frame interval stands for: whole rates and the NTSC ones (30000/1001...) exactly,
// any other as the nearest fraction. 0/1 for no interval.
void RateOfInterval(REFERENCE_TIME interval, gint& num, gint& den);

// The frame interval of a fixed caps structure, 0 when it has no rate.
REFERENCE_TIME IntervalOfCaps(const GstCaps* fixed);

} // namespace platform::dshow
