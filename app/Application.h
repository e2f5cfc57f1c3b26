// SPDX-License-Identifier: MIT
// TApplication: the application object; errors escaping an event handler go to a message box.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>

class QSocketNotifier;
class QWidget;

class TApplication : public QApplication {
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);

    // Delivers the event; an exception that escapes it is shown and the program carries on.
    bool notify(QObject* receiver, QEvent* event) override;

    // The application's error message box: modal, with text as its message. The text also goes
    // to the standard error, where it is seen when no one sees the screen (a service, say).
    static void ShowException(const QString& text);
    // Off: errors go to the standard error alone, for a program without a screen, where nobody
    // could close a box.
    static void ShowErrorsInBoxes(bool shown);

    // Runs body; an exception that escapes it is shown in the error box (its what() as the
    // text, an empty text for one of another kind) and goes no further. False when one did.
    template <typename Body> static bool ShowingErrors(Body&& body) {
        try {
            body();
            return true;
        } catch (...) {
            ShowCurrentException();
            return false;
        }
    }

    // SIGTERM and SIGINT close window (which stops a running camera) and end the program, even
    // from inside a message box. A later call names the window that a signal closes from then on.
    void CloseOnSignals(QWidget* window);

private:
    // Shows the exception being handled; called only inside a catch block.
    static void ShowCurrentException();

    QSocketNotifier* m_signals = nullptr;
    QPointer<QWidget> m_signalWindow;
};
