// SPDX-License-Identifier: MIT
// Where the test camera lands in the device list. Header only: for programs that link the capture
// library and Qt Widgets.
#pragma once

#include <QComboBox>
#include <QString>

#include "capture/Devices.h"
#include "platform/com/Com.h"
#include "platform/win/QtHandle.h"

namespace testsession {

// The test camera's index in the list the program will show.
inline int TestCameraIndex() {
    QComboBox list;
    CoInitialize(nullptr);
    ListDevices(HwndFromWidget(&list), false);
    CoUninitialize();
    return list.findText(QStringLiteral("Test Pattern Camera"));
}

} // namespace testsession
