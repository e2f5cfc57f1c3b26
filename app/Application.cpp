// SPDX-License-Identifier: MIT
// TApplication: shows what escapes an event handler instead of ending the program.
#include "app/Application.h"

#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <exception>

#include "platform/shell/Signals.h"

namespace {

bool errorBoxes = true;

} // namespace

void TApplication::ShowErrorsInBoxes(bool shown) {
    errorBoxes = shown;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("orvelle"));
    setApplicationDisplayName(QStringLiteral("Orvelle"));
    setApplicationVersion(QStringLiteral(ORVELLE_VERSION));
    setDesktopFileName(QStringLiteral("orvelle"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // After an error the event counts as handled: the program carries on.
    bool handled = true;
    ShowingErrors([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void TApplication::ShowCurrentException() {
    try {
        throw;
    } catch (const std::exception& error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        // Not one of ours: shown as an error without a text.
        ShowException(QString());
    }
}

void TApplication::ShowException(const QString& text) {
    std::fprintf(stderr, "orvelle: error: %s\n",
                 text.isEmpty() ? "(no message)" : text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (!errorBoxes) {
        return;
    }
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void TApplication::CloseOnSignals(QWidget* window) {
    m_signalWindow = window;
    if (m_signals != nullptr) {
        return;
    }
    const int requests = platform::WatchStopSignals();
    if (requests == -1) {
        return;
    }
    m_signals = new QSocketNotifier(requests, QSocketNotifier::Read, this);
    connect(m_signals, &QSocketNotifier::activated, this, [this, requests] {
        platform::TakeStopSignal(requests);
        if (m_signalWindow) {
            m_signalWindow->close();
        }
        // Ends every event loop, a message box's included.
        QCoreApplication::exit(0);
    });
}
