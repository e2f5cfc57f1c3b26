// SPDX-License-Identifier: MIT
// Device and element names between GStreamer's UTF-8 and the system's UTF-16.
#include "platform/dshow/plumbing/Utf16.h"

#include <glib.h>

#include <memory>

#include "platform/dshow/plumbing/GstPtr.h"

namespace platform::dshow {

std::u16string Utf16FromUtf8(const char* text) {
    if (text == nullptr) {
        return {};
    }
    glong length = 0;
    const std::unique_ptr<gunichar2, GFree> wide(
        g_utf8_to_utf16(text, -1, nullptr, &length, nullptr));
    if (!wide) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(wide.get()), size_t(length));
}

std::string Utf8FromUtf16(const std::u16string& text) {
    const TextPtr narrow(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()),
                                         glong(text.size()), nullptr, nullptr, nullptr));
    if (!narrow) {
        return {};
    }
    return std::string(narrow.get());
}

} // namespace platform::dshow
