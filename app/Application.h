// SPDX-License-Identifier: MIT
// TApplication: the application object; errors escaping an event handler go to a message box.
#pragma once

#include <QApplication>
#include <QString>

class TApplication : public QApplication {
    Q_OBJECT

public:
    TApplication(int& argc, char** argv);

    // Delivers the event; an exception that escapes it is shown and the program carries on.
    bool notify(QObject* receiver, QEvent* event) override;

    // The application's error message box: modal, with text as its message.
    static void ShowException(const QString& text);
};
