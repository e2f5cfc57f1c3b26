// SPDX-License-Identifier: MIT
// Saves a picture of the main window, running on the test camera, to the file named first;
// a second argument keeps the camera running that many seconds more, to try the stream.
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "app/Application.h"
#include "app/Main.h"

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    TApplication application(argc, argv);
    if (argc < 2) {
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int hold = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    TForm1 form;
    form.show();
    int status = 1;
    QTimer::singleShot(1000, [&] {
        form.StartButton->click();
        QTimer::singleShot(1000, [&] {
            status = form.grab().save(file) ? 0 : 1;
            QTimer::singleShot(hold * 1000, &form, &QWidget::close);
        });
    });
    application.exec();
    return status;
}
