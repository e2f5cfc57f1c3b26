// SPDX-License-Identifier: MIT
// Window messages carried to Qt widgets.
#include "platform/win/Window.h"

#include <QComboBox>
#include <QString>

#include "platform/win/QtHandle.h"

LRESULT SendMessageW(HWND window, UINT message, WPARAM, LPARAM lParam) {
    auto* combo = qobject_cast<QComboBox*>(WidgetFromHwnd(window));
    if (combo == nullptr) {
        return CB_ERR;
    }
    switch (message) {
    case CB_ADDSTRING: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        if (text == nullptr) {
            return CB_ERR;
        }
        combo->addItem(QString::fromUtf16(text));
        return combo->count() - 1;
    }
    case CB_GETCOUNT:
        return combo->count();
    case CB_RESETCONTENT:
        combo->clear();
        return 0;
    default:
        return CB_ERR;
    }
}
