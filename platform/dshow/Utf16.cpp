// SPDX-License-Identifier: MIT
// Device and element names between GStreamer's UTF-8 and the system's UTF-16.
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

std::string Utf8FromUtf16(const std::u16string& text) {
    gchar* narrow = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()),
                                    glong(text.size()), nullptr, nullptr, nullptr);
    if (narrow == nullptr) {
        return {};
    }
    std::string result(narrow);
    g_free(narrow);
    return result;
}

} // namespace platform::dshow
