// SPDX-License-Identifier: MIT
// The conversions between window handles and the Qt widgets behind them.
#pragma once

#include "platform/win/Window.h"

class QWidget;

inline HWND HwndFromWidget(QWidget* widget) {
    return reinterpret_cast<HWND>(widget);
}
inline QWidget* WidgetFromHwnd(HWND window) {
    return reinterpret_cast<QWidget*>(window);
}
