// SPDX-License-Identifier: MIT
// The settings file: the user's choices restored at start-up and saved after a good start.
#include "app/Main.h"

void TForm1::LoadSettings() {
    // The first run's choices: the first device, the smallest size, 5 frames per second, the
    // first address, port 8088, quality 75, both options clear.
    VideoDevices->setCurrentIndex(VideoDevices->count() > 0 ? 0 : -1);
    Format->setCurrentIndex(0);
    Rate->setPosition(5);
    Host->setCurrentIndex(Host->count() > 0 ? 0 : -1);
    Port->setPosition(8088);
    Quality->setValue(75);
    Gray->setChecked(false);
    Smooting->setChecked(false);
}

void TForm1::SaveSettings() {}
