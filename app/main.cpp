// SPDX-License-Identifier: MIT
// The program: the command line, the application object, the main window and the message loop.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>

#include <sys/resource.h>

#include "app/Application.h"
#include "app/Main.h"
#include "app/ServerSettings.h"

namespace {

// Each viewer holds a descriptor, and the usual soft limit of 1,024 would cap the viewers near
// a thousand however much the machine could serve: the soft limit is raised to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Every status line from the press on, with its reason, one line each: a service has no other
// way to learn of a loss, a return or why a start failed.
void ReportStatus(TForm1& form) {
    QObject::connect(
        &form, &TForm1::StatusChanged, &form, [&form](const QString& text, const QString& why) {
            if (text.isEmpty()) {
                return;
            }
            if (why.isEmpty()) {
                std::fprintf(stderr, "orvelle: %s\n", qPrintable(text));
            } else {
                std::fprintf(stderr, "orvelle: %s (%s)\n", qPrintable(text), qPrintable(why));
            }
            // Once the camera first runs: what a viewer or another program needs to use it.
            static bool told = false;
            if (const QString summary = form.StreamingSummary(); !told && !summary.isEmpty()) {
                told = true;
                std::fprintf(stderr, "orvelle: streaming %s (snapshot: /?action=snapshot)\n",
                             qPrintable(summary));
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
    QCommandLineOption listen{
        QStringLiteral("listen"),
        QStringLiteral("Serve on this one IPv4 address of the machine only (127.0.0.1: this "
                       "machine alone), instead of on every address. Listen= in the [Server] "
                       "section of orvelle.cfg does the same."),
        QStringLiteral("ADDRESS")};
    QCommandLineOption passwordFile{
        QStringLiteral("password-file"),
        QStringLiteral("Ask viewers for a user name and password from this file (made with "
                       "htpasswd -B; bcrypt or SHA-512 hashes). PasswordFile= in the [Server] "
                       "section of orvelle.cfg does the same."),
        QStringLiteral("FILE")};
    QCommandLineOption tlsCert{
        QStringLiteral("tls-cert"),
        QStringLiteral("Serve HTTPS with this PEM certificate chain (with --tls-key). TlsCert= "
                       "in the [Server] section of orvelle.cfg does the same."),
        QStringLiteral("FILE")};
    QCommandLineOption tlsKey{
        QStringLiteral("tls-key"),
        QStringLiteral("The PEM private key of the --tls-cert certificate. TlsKey= in the "
                       "[Server] section of orvelle.cfg does the same."),
        QStringLiteral("FILE")};
};

std::optional<std::string> Value(const QCommandLineParser& parser,
                                 const QCommandLineOption& option) {
    if (!parser.isSet(option)) {
        return std::nullopt;
    }
    return parser.value(option).toStdString();
}

// A listening address, password file or certificate that cannot serve stops the program before
// its window: a camera open to everyone where a password was asked for, in clear where HTTPS was,
// or on every network where one was named, would be worse than none.
bool PrepareAccess(const QCommandLineParser& parser, const Options& options, ServerAccess& access) {
    std::string why;
    std::string notes;
    const ServerKeys keys = ReadServerKeys();
    if (PrepareServerAccess(keys, Value(parser, options.listen),
                            Value(parser, options.passwordFile), access, why, notes) &&
        PrepareServerTls(keys, Value(parser, options.tlsCert), Value(parser, options.tlsKey),
                         access, why)) {
        std::fputs(notes.c_str(), stderr);
        return true;
    }
    std::fprintf(stderr, "orvelle: %s\n", why.c_str());
    // Told on the screen too, for a start from the menu; nobody could close a box offscreen.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, QStringLiteral("Orvelle"),
                              QStringLiteral("Orvelle cannot start: ") +
                                  QString::fromStdString(why));
    }
    return false;
}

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
    parser.addOption(options.listen);
    parser.addOption(options.passwordFile);
    parser.addOption(options.tlsCert);
    parser.addOption(options.tlsKey);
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
    RaiseDescriptorLimit();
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
    // Kept for the whole program: every session's server asks these passwords.
    ServerAccess access;
    if (!PrepareAccess(parser, options, access)) {
        return 2;
    }

    TApplication::ShowingErrors([&] {
        TForm1 form;
        form.SetServerAccess(access.listenAddress, access.passwords.get(), access.tls.get());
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
