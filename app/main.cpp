// SPDX-License-Identifier: MIT
// The program: the application object, the main window and the message loop.
#include <exception>

#include "app/Application.h"
#include "app/Main.h"

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    try {
        TForm1 form;
        form.show();
        application.exec();
    } catch (const std::exception& error) {
        TApplication::ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        TApplication::ShowException(QString());
    }
    return 0;
}
