// SPDX-License-Identifier: MIT
// TApplication: shows what escapes an event handler instead of ending the program.
#include "app/Application.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <cstdio>
#include <exception>

namespace {

// Written by the signal handler, read on the window thread: the only safe way out of a handler.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

} // namespace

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
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void TApplication::CloseOnSignals(QWidget* window) {
    if (m_signals != nullptr ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    m_signals = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signals, &QSocketNotifier::activated, this, [window = QPointer<QWidget>(window)] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = read(signalPipe[0], &byte, 1);
        if (window) {
            window->close();
        }
        // Ends every event loop, a message box's included.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
