// SPDX-License-Identifier: MIT
// Saves a picture of the main window to the file named first, running on the test camera:
//   orvelle_screenshot FILE.png [--no-camera] [--dark] [SECONDS]
// --no-camera leaves the test camera out and starts nothing; --dark uses Fusion with a dark
// scheme; SECONDS keeps the camera running that much longer, to try the stream. QT_SCALE_FACTOR
// gives other scales.
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Palettes.h"
#include "app/Application.h"
#include "app/Main.h"

int main(int argc, char** argv) {
    bool camera = true;
    bool dark = false;
    int hold = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-camera") == 0) {
            camera = false;
        } else if (std::strcmp(argv[i], "--dark") == 0) {
            dark = true;
        } else {
            hold = std::max(0, std::atoi(argv[i]));
        }
    }
    if (camera) {
        qputenv("ORVELLE_TEST_CAMERA", "1");
    } else {
        qunsetenv("ORVELLE_TEST_CAMERA");
    }
    TApplication application(argc, argv);
    if (argc < 2) {
        return 2;
    }
    if (dark) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(DarkPalette());
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    TForm1 form;
    form.show();
    int status = 1;
    // The picture is taken once the camera says it serves (at once without one), and the
    // window closes after the hold; a camera that never serves within a generous while gives
    // no picture.
    const auto take = [&] {
        status = form.grab().save(file) ? 0 : 1;
        QTimer::singleShot(hold * 1000, &form, &QWidget::close);
    };
    if (camera) {
        QObject::connect(&form, &TForm1::StatusChanged, &form, [&](const QString& text) {
            // Taken once the press is over, with the buttons as it left them.
            if (text == QStringLiteral("OK.") && status != 0) {
                QTimer::singleShot(0, &form, take);
            }
        });
        QTimer::singleShot(30000, &form, [&] {
            if (status != 0) {
                form.close();
            }
        });
        QTimer::singleShot(0, &form, [&] { form.StartButton->click(); });
    } else {
        QTimer::singleShot(0, &form, take);
    }
    application.exec();
    return status;
}
