// SPDX-License-Identifier: MIT
// Device caps as media types, the default format and the choice behind SetFormat.
#include "platform/dshow/formats/Formats.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace platform::dshow {

namespace {

constexpr const char* RawName = "video/x-raw";
constexpr const char* JpegName = "image/jpeg";
constexpr const char* JpegFormat = "jpeg"; // stands for image/jpeg among the format names
constexpr REFERENCE_TIME Second = 10000000;
// 29.97 frames per second answers a request for 30: the NTSC rates sit this close.
constexpr double RateTolerance = 1.002;

bool InSystemMemory(const GstCaps* caps, guint index) {
    GstCapsFeatures* features = gst_caps_get_features(caps, index);
    return features == nullptr || gst_caps_features_is_any(features) ||
           gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY);
}

// The raw format names of the formats, in their order, then "jpeg" when any is JPEG.
std::vector<std::string> FormatNames(const GstCaps* formats) {
    std::vector<std::string> raw;
    bool jpeg = false;
    auto add = [&raw](const char* name) {
        if (name == nullptr) {
            return;
        }
        for (const auto& known : raw) {
            if (known == name) {
                return;
            }
        }
        raw.emplace_back(name);
    };
    for (guint i = 0; i < gst_caps_get_size(formats); ++i) {
        const GstStructure* s = gst_caps_get_structure(formats, i);
        if (gst_structure_has_name(s, JpegName)) {
            jpeg = true;
            continue;
        }
        const GValue* format = gst_structure_get_value(s, "format");
        if (format == nullptr) {
            continue;
        }
        if (G_VALUE_HOLDS_STRING(format)) {
            add(g_value_get_string(format));
        } else if (GST_VALUE_HOLDS_LIST(format)) {
            for (guint k = 0; k < gst_value_list_get_size(format); ++k) {
                const GValue* item = gst_value_list_get_value(format, k);
                if (G_VALUE_HOLDS_STRING(item)) {
                    add(g_value_get_string(item));
                }
            }
        }
    }
    if (jpeg) {
        raw.emplace_back(JpegFormat);
    }
    return raw;
}

// The format name a subtype stands for; empty when it stands for none.
std::string FormatOfSubtype(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_MJPG) {
        return JpegFormat;
    }
    if (subtype == MEDIASUBTYPE_RGB24) {
        return "BGR";
    }
    if (subtype == MEDIASUBTYPE_RGB32) {
        return "BGRx";
    }
    const GUID pattern = MEDIASUBTYPE_YUY2;
    if (subtype.Data2 != pattern.Data2 || subtype.Data3 != pattern.Data3 ||
        std::memcmp(subtype.Data4, pattern.Data4, sizeof subtype.Data4) != 0) {
        return {};
    }
    const GstVideoFormat format = gst_video_format_from_fourcc(subtype.Data1);
    if (format == GST_VIDEO_FORMAT_UNKNOWN) {
        return {};
    }
    return gst_video_format_to_string(format);
}

GUID FourccGuid(guint32 fourcc) {
    GUID guid = MEDIASUBTYPE_YUY2;
    guid.Data1 = fourcc;
    return guid;
}

// The rate num/den or faster, a little slower still counting (see RateTolerance).
void SetRateOrFaster(GstStructure* s, const char* field, gint num, gint den) {
    gint lowNum = 0;
    gint lowDen = 1;
    gst_util_double_to_fraction(double(num) / double(den) / RateTolerance, &lowNum, &lowDen);
    gst_structure_set(s, field, GST_TYPE_FRACTION_RANGE, lowNum, lowDen, G_MAXINT, 1, nullptr);
}

} // namespace

CapsPtr UsableFormats(const GstCaps* caps) {
    CapsPtr usable(gst_caps_new_empty());
    if (caps == nullptr) {
        return usable;
    }
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        if ((gst_structure_has_name(s, RawName) || gst_structure_has_name(s, JpegName)) &&
            InSystemMemory(caps, i)) {
            gst_caps_append_structure(usable.get(), gst_structure_copy(s));
        }
    }
    return usable;
}

CapsPtr DefaultFormat(const GstCaps* formats) {
    const GstStructure* chosen = nullptr;
    for (guint i = 0; i < gst_caps_get_size(formats) && chosen == nullptr; ++i) {
        const GstStructure* s = gst_caps_get_structure(formats, i);
        if (gst_structure_has_name(s, RawName)) {
            chosen = s;
        }
    }
    if (chosen == nullptr && gst_caps_get_size(formats) > 0) {
        chosen = gst_caps_get_structure(formats, 0);
    }
    if (chosen == nullptr) {
        return nullptr;
    }
    CapsPtr caps(gst_caps_new_empty());
    GstStructure* s = gst_structure_copy(chosen);
    gst_structure_fixate_field_nearest_int(s, "width", 640);
    gst_structure_fixate_field_nearest_int(s, "height", 480);
    gst_structure_fixate_field_nearest_fraction(s, "framerate", 30, 1);
    gst_caps_append_structure(caps.get(), s);
    return CapsPtr(gst_caps_fixate(caps.release()));
}

REFERENCE_TIME IntervalOfCaps(const GstCaps* fixed) {
    if (fixed == nullptr || gst_caps_get_size(fixed) == 0) {
        return 0;
    }
    gint num = 0;
    gint den = 0;
    if (!gst_structure_get_fraction(gst_caps_get_structure(fixed, 0), "framerate", &num, &den) ||
        num <= 0 || den <= 0) {
        return 0;
    }
    return Second * den / num;
}

void RateOfInterval(REFERENCE_TIME interval, gint& num, gint& den) {
    num = 0;
    den = 1;
    if (interval <= 0) {
        return;
    }
    // An interval is a whole number of 100 ns units, so 30 frames per second arrives as 333333
    // and 29.97 as 333667 (or 333666): find the whole or NTSC rate it was computed from, since a
    // device that already runs at 30/1 refuses 10000000/333333.
    for (gint rate = 1; rate <= 240; ++rate) {
        const REFERENCE_TIME whole = Second / rate;
        if (interval == whole || interval == whole + 1) {
            num = rate;
            return;
        }
        const REFERENCE_TIME ntsc = Second * 1001 / (REFERENCE_TIME(rate) * 1000);
        if (interval == ntsc || interval == ntsc + 1) {
            num = rate * 1000;
            den = 1001;
            return;
        }
    }
    gst_util_double_to_fraction(double(Second) / double(interval), &num, &den);
}

GUID SubtypeOfCaps(const GstCaps* fixed) {
    const GstStructure* s = gst_caps_get_structure(fixed, 0);
    if (gst_structure_has_name(s, JpegName)) {
        return MEDIASUBTYPE_MJPG;
    }
    const GstVideoFormat format =
        gst_video_format_from_string(gst_structure_get_string(s, "format"));
    if (format == GST_VIDEO_FORMAT_BGR) {
        return MEDIASUBTYPE_RGB24;
    }
    if (format == GST_VIDEO_FORMAT_BGRx || format == GST_VIDEO_FORMAT_BGRA) {
        return MEDIASUBTYPE_RGB32;
    }
    const guint32 fourcc = gst_video_format_to_fourcc(format);
    return fourcc != 0 ? FourccGuid(fourcc) : GUID_NULL;
}

namespace {

// The bitmap header of a fixed caps structure: sizes of raw frames as GStreamer lays them out,
// JPEG frames counted as 24-bit pictures.
BITMAPINFOHEADER BitmapOfCaps(const GstCaps* fixed, const GUID& subtype) {
    const GstStructure* s = gst_caps_get_structure(fixed, 0);
    gint width = 0;
    gint height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);

    BITMAPINFOHEADER bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.biSize = sizeof bitmap;
    bitmap.biWidth = width;
    bitmap.biHeight = height;
    bitmap.biPlanes = 1;
    GstVideoInfo info;
    if (gst_structure_has_name(s, RawName) && gst_video_info_from_caps(&info, fixed)) {
        const uint64_t pixels = uint64_t(width > 0 ? width : 1) * uint64_t(height > 0 ? height : 1);
        bitmap.biSizeImage = static_cast<DWORD>(GST_VIDEO_INFO_SIZE(&info));
        bitmap.biBitCount = static_cast<WORD>(GST_VIDEO_INFO_SIZE(&info) * 8 / pixels);
        bitmap.biCompression = (subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32)
                                   ? BI_RGB
                                   : gst_video_format_to_fourcc(GST_VIDEO_INFO_FORMAT(&info));
    } else {
        bitmap.biBitCount = 24;
        bitmap.biCompression = subtype.Data1;
        bitmap.biSizeImage = static_cast<DWORD>(uint64_t(width) * uint64_t(height) * 3);
    }
    return bitmap;
}

// A zeroed media type with a zeroed format block of size bytes, both in task memory.
AM_MEDIA_TYPE* NewMediaType(ULONG size) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) {
        return nullptr;
    }
    std::memset(type, 0, sizeof *type);
    type->cbFormat = size;
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (type->pbFormat == nullptr) {
        CoTaskMemFree(type);
        return nullptr;
    }
    std::memset(type->pbFormat, 0, size);
    return type;
}

} // namespace

AM_MEDIA_TYPE* MediaTypeFromCaps(const GstCaps* fixed, bool videoInfo2) {
    if (fixed == nullptr || gst_caps_get_size(fixed) == 0) {
        return nullptr;
    }
    const GUID subtype = SubtypeOfCaps(fixed);
    const BITMAPINFOHEADER bitmap = BitmapOfCaps(fixed, subtype);
    const REFERENCE_TIME interval = IntervalOfCaps(fixed);
    AM_MEDIA_TYPE* type =
        NewMediaType(videoInfo2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER));
    if (type == nullptr) {
        return nullptr;
    }
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->bFixedSizeSamples = subtype == MEDIASUBTYPE_MJPG ? FALSE : TRUE;
    type->bTemporalCompression = FALSE;
    type->lSampleSize = bitmap.biSizeImage;
    if (videoInfo2) {
        type->formattype = FORMAT_VideoInfo2;
        auto* block = reinterpret_cast<VIDEOINFOHEADER2*>(type->pbFormat);
        block->AvgTimePerFrame = interval;
        block->dwPictAspectRatioX = static_cast<DWORD>(bitmap.biWidth);
        block->dwPictAspectRatioY = static_cast<DWORD>(bitmap.biHeight);
        block->bmiHeader = bitmap;
    } else {
        type->formattype = FORMAT_VideoInfo;
        auto* block = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        block->AvgTimePerFrame = interval;
        block->bmiHeader = bitmap;
    }
    return type;
}

namespace {

// The offered format names, the one of subtype first.
std::vector<std::string> FormatOrder(const GstCaps* formats, const GUID& subtype) {
    const std::string preferred = FormatOfSubtype(subtype);
    std::vector<std::string> order = FormatNames(formats);
    std::stable_partition(order.begin(), order.end(),
                          [&](const std::string& name) { return name == preferred; });
    return order;
}

// The fixed caps of format name at the size and the rate num/den or faster (any rate when num is
// 0), the rate nearest to it; null when the formats do not offer it.
CapsPtr OfferedFormat(const GstCaps* formats, const std::string& name, LONG width, LONG height,
                      gint num, gint den) {
    GstStructure* request = name == JpegFormat ? gst_structure_new_empty(JpegName)
                                               : gst_structure_new(RawName, "format", G_TYPE_STRING,
                                                                   name.c_str(), nullptr);
    gst_structure_set(request, "width", G_TYPE_INT, gint(width), "height", G_TYPE_INT, gint(height),
                      nullptr);
    if (num > 0) {
        SetRateOrFaster(request, "framerate", num, den);
    }
    CapsPtr wanted(gst_caps_new_full(request, nullptr));
    CapsPtr offered(gst_caps_intersect(const_cast<GstCaps*>(formats), wanted.get()));
    if (gst_caps_is_empty(offered.get())) {
        return nullptr;
    }
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(offered.get(), 0));
    if (num > 0) {
        gst_structure_fixate_field_nearest_fraction(s, "framerate", num, den);
    }
    CapsPtr fixed(gst_caps_new_full(s, nullptr));
    return CapsPtr(gst_caps_fixate(fixed.release()));
}

} // namespace

bool ChooseFormat(const GstCaps* formats, const GUID& subtype, LONG width, LONG height,
                  REFERENCE_TIME interval, FormatChoice& choice) {
    if (formats == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    gint num = 0;
    gint den = 1;
    RateOfInterval(interval, num, den);
    for (const auto& name : FormatOrder(formats, subtype)) {
        CapsPtr fixed = OfferedFormat(formats, name, width, height, num, den);
        if (!fixed) {
            continue;
        }
        choice.caps = std::move(fixed);
        const REFERENCE_TIME delivered = IntervalOfCaps(choice.caps.get());
        // A device that only offers the size faster gets its frames thinned to the rate asked.
        choice.deliverEvery =
            (interval > 0 && delivered > 0 && double(delivered) * RateTolerance < double(interval))
                ? interval
                : 0;
        return true;
    }
    return false;
}

} // namespace platform::dshow
