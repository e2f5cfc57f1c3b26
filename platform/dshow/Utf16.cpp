// SPDX-License-Identifier: MIT
// Device and element names from GStreamer's UTF-8 into the system's UTF-16.
#include "platform/dshow/Utf16.h"

#include <glib.h>

namespace platform::dshow {

std::u16string Utf16FromUtf8(const char* text) {
    if (text == nullptr) {
        return {};
    }
    glong length = 0;
    gunichar2* wide = g_utf8_to_utf16(text, -1, nullptr, &length, nullptr);
    if (wide == nullptr) {
        return {};
    }
    std::u16string result(reinterpret_cast<const char16_t*>(wide), size_t(length));
    g_free(wide);
    return result;
}

} // namespace platform::dshow
