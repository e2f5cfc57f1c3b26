// SPDX-License-Identifier: MIT
// The program: the command line, the application object, the main window and the message loop.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "app/Application.h"
#include "app/Main.h"

namespace {

// Every status line from the press on, with its reason, one line each: a service has no other
// way to learn of a loss, a return or why a start failed.
void ReportStatus(TForm1& form) {
    QObject::connect(
        &form, &TForm1::StatusChanged, &form, [](const QString& text, const QString& why) {
            if (text.isEmpty()) {
                return;
            }
            if (why.isEmpty()) {
                std::fprintf(stderr, "orvelle: %s\n", qPrintable(text));
            } else {
                std::fprintf(stderr, "orvelle: %s (%s)\n", qPrintable(text), qPrintable(why));
            }
            std::fflush(stderr);
        });
}

// Presses Start as the user would; what the press leads to is the window's as always. With no
// camera chosen yet (none listed, or not the saved one), it waits for the device list to show it.
void PressStart(TForm1& form) {
    if (!form.StartButton->isEnabled()) {
        std::fprintf(stderr, "orvelle: --start: no camera is chosen yet (%s); waiting for it\n",
                     form.VideoDevices->count() == 0 ? "no camera found"
                                                     : "the saved one is not listed");
        std::fflush(stderr);
        auto* waiting = new QObject(&form);
        QObject::connect(&form, &TForm1::DevicesChanged, waiting, [&form, waiting] {
            TForm1* const window = &form;
            if (window->StartButton->isEnabled()) {
                delete waiting; // ends this connection: the press is made once
                PressStart(*window);
            }
        });
        return;
    }
    form.StartButton->click();
}

struct Options {
    QCommandLineOption start{
        QStringLiteral("start"),
        QStringLiteral("Press Start once the window is up, with the saved settings.")};
    QCommandLineOption testCamera{
        QStringLiteral("test-camera"),
        QStringLiteral("Offer the built-in Test Pattern Camera (as ORVELLE_TEST_CAMERA=1 does).")};
};

// Help, version and errors are printed and end the program here.
void Parse(QCommandLineParser& parser, const Options& options,
           const QCoreApplication& application) {
    parser.setApplicationDescription(QStringLiteral(
        "Streams a webcam or capture card as Motion JPEG over HTTP. The settings are kept in "
        "orvelle.cfg in the folder Orvelle is started from."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(options.start);
    parser.addOption(options.testCamera);
    parser.process(application);
}

// Help and version need no screen: they are answered before the window's toolkit starts, so
// they work where no display can be opened.
bool AsksForTextOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "--help-all" ||
            argument == "-v" || argument == "--version" || argument == "-?") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const Options options;
    if (AsksForTextOnly(argc, argv)) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("orvelle"));
        QCoreApplication::setApplicationVersion(QStringLiteral(ORVELLE_VERSION));
        QCommandLineParser parser;
        Parse(parser, options, application);
        return 0;
    }

    TApplication application(argc, argv);
    QCommandLineParser parser;
    Parse(parser, options, application);
    if (parser.isSet(options.testCamera)) {
        qputenv("ORVELLE_TEST_CAMERA", "1");
    }

    TApplication::ShowingErrors([&] {
        TForm1 form;
        application.CloseOnSignals(&form);
        form.show();
        if (parser.isSet(options.start)) {
            ReportStatus(form);
            QTimer::singleShot(0, &form, [&form] { PressStart(form); });
        }
        application.exec();
    });
    return 0;
}
