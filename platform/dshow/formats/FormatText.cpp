// SPDX-License-Identifier: MIT
// Formats for people: the sizes and rates a device offers, and a size asked for.
#include "platform/dshow/formats/FormatText.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dshow/formats/Formats.h"
#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

namespace {

std::string DescribeRate(gint num, gint den) {
    if (den == 1) {
        return std::to_string(num);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(num) / double(den));
    return text;
}

// A field's value as people read it: a number, "a to b" for a range, "a, b" for a list.
std::string DescribeValue(const GValue* value) {
    if (value == nullptr) {
        return "any";
    }
    if (G_VALUE_HOLDS_INT(value)) {
        return std::to_string(g_value_get_int(value));
    }
    if (GST_VALUE_HOLDS_INT_RANGE(value)) {
        return std::to_string(gst_value_get_int_range_min(value)) + " to " +
               std::to_string(gst_value_get_int_range_max(value));
    }
    if (GST_VALUE_HOLDS_FRACTION(value)) {
        return DescribeRate(gst_value_get_fraction_numerator(value),
                            gst_value_get_fraction_denominator(value));
    }
    if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
        return DescribeValue(gst_value_get_fraction_range_min(value)) + " to " +
               DescribeValue(gst_value_get_fraction_range_max(value));
    }
    if (GST_VALUE_HOLDS_LIST(value)) {
        std::string text;
        for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
            text += (i > 0 ? ", " : "") + DescribeValue(gst_value_list_get_value(value, i));
        }
        return text;
    }
    const TextPtr serialized(gst_value_serialize(value));
    return serialized ? serialized.get() : "?";
}

} // namespace

std::string DescribeFormats(const GstCaps* formats) {
    std::vector<std::string> seen;
    const guint count = formats != nullptr ? gst_caps_get_size(formats) : 0;
    for (guint i = 0; i < count; ++i) {
        const GstStructure* s = gst_caps_get_structure(formats, i);
        const std::string entry = DescribeValue(gst_structure_get_value(s, "width")) + "x" +
                                  DescribeValue(gst_structure_get_value(s, "height")) + " at " +
                                  DescribeValue(gst_structure_get_value(s, "framerate")) + " fps";
        if (std::find(seen.begin(), seen.end(), entry) == seen.end()) {
            seen.push_back(entry);
        }
    }
    if (seen.empty()) {
        return "no format";
    }
    std::string text;
    for (const std::string& entry : seen) {
        text += (text.empty() ? "" : ", ") + entry;
    }
    return text;
}

std::string DescribeSize(LONG width, LONG height, REFERENCE_TIME interval) {
    gint num = 0;
    gint den = 1;
    RateOfInterval(interval, num, den);
    return std::to_string(width) + "x" + std::to_string(height) + " at " +
           (num > 0 ? DescribeRate(num, den) : std::string("any")) + " fps";
}

} // namespace platform::dshow
