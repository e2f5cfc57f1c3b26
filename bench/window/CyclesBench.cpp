// SPDX-License-Identifier: MIT
// Presses the window's Start and Stop many times on the test camera, as a user would, and prints
// open descriptors and resident memory after the first cycle and along the way.
//   bench_window_cycles [cycles] [format index]   (defaults: 100 cycles at 160x120)
// Runs on any Qt platform; QT_QPA_PLATFORM=offscreen needs no display.
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/Application.h"
#include "app/Main.h"
#include "capture/VideoIn.h"
#include "tests/support/Descriptors.h"

namespace {

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Lets the window and the stream run for a while, so every cycle carries frames.
void RunFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    TApplication application(argc, argv);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
    const int format = argc > 2 ? std::atoi(argv[2]) : 0;
    // The window keeps its settings file in the current folder: use a folder of its own.
    QTemporaryDir folder;
    if (!folder.isValid() || !QDir::setCurrent(folder.path())) {
        return 1;
    }
    TForm1 form;
    form.show();
    const int camera = form.VideoDevices->findText(QStringLiteral("Test Pattern Camera"));
    if (camera < 0) {
        std::fprintf(stderr, "the test camera is not listed\n");
        return 1;
    }
    form.VideoDevices->setCurrentIndex(camera);
    form.Format->setCurrentIndex(format);
    form.Rate->setPosition(30);
    form.Port->setPosition(18000 + (QCoreApplication::applicationPid() % 10000));

    std::printf("%-8s %12s %12s\n", "cycle", "descriptors", "RSS (MiB)");
    int firstDescriptors = 0;
    long firstResident = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        form.StartButton->click();
        if (ActiveVideoIn == nullptr || form.Status->text() != QStringLiteral("OK.")) {
            std::fprintf(stderr, "cycle %d: the camera did not start\n", cycle);
            return 1;
        }
        RunFor(200);
        form.StartButton->click();
        RunFor(20);
        if (cycle == 1) {
            firstDescriptors = descriptors::Count();
            firstResident = ResidentKiB();
        }
        if (cycle == 1 || cycle % 10 == 0 || cycle == cycles) {
            std::printf("%-8d %12d %12.1f\n", cycle, descriptors::Count(), ResidentKiB() / 1024.0);
        }
    }
    std::printf("after %d cycles: %+d descriptors, %+.1f MiB since the first\n", cycles,
                descriptors::Count() - firstDescriptors, (ResidentKiB() - firstResident) / 1024.0);
    return 0;
}
