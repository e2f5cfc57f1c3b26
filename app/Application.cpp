// SPDX-License-Identifier: MIT
// TApplication: shows what escapes an event handler instead of ending the program.
#include "app/Application.h"

#include <QMessageBox>
#include <QWidget>
#include <exception>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("orvelle"));
    setApplicationDisplayName(QStringLiteral("Orvelle"));
    setDesktopFileName(QStringLiteral("orvelle"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        // Not one of ours: shown as an error without a text.
        ShowException(QString());
    }
    return true;
}

void TApplication::ShowException(const QString& text) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}
