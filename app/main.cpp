// SPDX-License-Identifier: MIT
// The program: the command line, the application object, the main window and the message loop.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include "app/Application.h"
#include "app/Choices.h"
#include "app/Main.h"
#include "app/ServerSettings.h"
#include "capture/Devices.h"
#include "platform/com/Com.h"

namespace {

// The program's exit codes, as --help and the README tell them.
constexpr int ExitFailure = 1;
constexpr int ExitUnusable = 2;
constexpr int ExitNetwork = 3;
constexpr int ExitCameraRefused = 4;

// Each viewer holds a descriptor, and the usual soft limit of 1,024 would cap the viewers near
// a thousand however much the machine could serve: the soft limit is raised to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What systemd's notify socket is told, when the program runs under it (Type=notify); nothing
// otherwise.
void Notify(const QString& state) {
    sd_notify(0, state.toUtf8().constData());
}

// Every status line from the press on, with its reason, one line each: a service has no other
// way to learn of a loss, a return or why a start failed. The service manager learns that the
// camera serves once the first frame came, and each status line after.
void ReportStatus(TForm1& form) {
    QObject::connect(
        &form, &TForm1::StatusChanged, &form, [&form](const QString& text, const QString& why) {
            if (text.isEmpty()) {
                return;
            }
            const QString line = why.isEmpty() ? text : text + QStringLiteral(" (") + why + ')';
            std::fprintf(stderr, "orvelle: %s\n", qPrintable(line));
            // Once the camera first runs: what a viewer or another program needs to use it.
            static bool told = false;
            if (const QString summary = form.StreamingSummary(); !told && !summary.isEmpty()) {
                told = true;
                std::fprintf(stderr, "orvelle: streaming %s (snapshot: /?action=snapshot)\n",
                             qPrintable(summary));
                Notify(QStringLiteral("READY=1\nSTATUS=Streaming ") + summary);
            } else {
                Notify(QStringLiteral("STATUS=") + line);
            }
            std::fflush(stderr);
        });
}

// A start that cannot succeed by waiting ends the program, with a code that says why, so that
// a service manager does not count a camera that serves nothing as running.
void EndOnFailedStart(TForm1& form) {
    QObject::connect(&form, &TForm1::StatusChanged, &form, [&form] {
        int code = 0;
        switch (form.LastFailure()) {
        case TForm1::StartFailure::Network:
            code = ExitNetwork;
            break;
        case TForm1::StartFailure::CameraRefused:
            code = ExitCameraRefused;
            break;
        case TForm1::StartFailure::Camera:
            code = ExitFailure;
            break;
        default:
            return;
        }
        QTimer::singleShot(0, &form, [&form, code] {
            form.close();
            QCoreApplication::exit(code);
        });
    });
}

// The cameras the window lists, for a message: "listed: A, B" or "no camera found".
QString Listed(const TForm1& form) {
    QStringList names;
    for (int i = 0; i < form.VideoDevices->count(); ++i) {
        names << form.VideoDevices->itemText(i);
    }
    return names.isEmpty() ? QStringLiteral("no camera found")
                           : QStringLiteral("listed: ") + names.join(QStringLiteral(", "));
}

// Presses Start as the user would; what the press leads to is the window's as always. With no
// camera chosen yet (none listed, or not the saved one), it waits for the device list to show it.
void PressStart(TForm1& form) {
    if (!form.StartButton->isEnabled()) {
        std::fprintf(stderr, "orvelle: --start: no camera is chosen yet (%s); waiting for it\n",
                     qPrintable(Listed(form)));
        std::fflush(stderr);
        Notify(QStringLiteral("STATUS=Waiting for the camera"));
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
        QStringLiteral("Press Start once the window is up. Without a display (no DISPLAY or "
                       "WAYLAND_DISPLAY) the program runs without a window, as with "
                       "QT_QPA_PLATFORM=offscreen, and then ends when a start fails.")};
    QCommandLineOption listDevices{
        QStringLiteral("list-devices"),
        QStringLiteral("Print the cameras' names, each with the sizes and rates it offers, and "
                       "end.")};
    QCommandLineOption device{QStringLiteral("device"),
                              QStringLiteral("Use the camera of this name (see --list-devices)."),
                              QStringLiteral("NAME")};
    QCommandLineOption size{QStringLiteral("size"),
                            QStringLiteral("Picture size, one of: ") + SizeList() + '.',
                            QStringLiteral("WxH")};
    QCommandLineOption rate{QStringLiteral("rate"), QStringLiteral("Frames a second, 1 to 30."),
                            QStringLiteral("N")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("TCP port of the stream, 1 to 32000."),
                            QStringLiteral("N")};
    QCommandLineOption quality{QStringLiteral("quality"), QStringLiteral("JPEG quality, 0 to 100."),
                               QStringLiteral("N")};
    QCommandLineOption gray{QStringLiteral("gray"), QStringLiteral("Grayscale pictures.")};
    QCommandLineOption noGray{QStringLiteral("no-gray"), QStringLiteral("Colour pictures.")};
    QCommandLineOption smoothing{QStringLiteral("smoothing"),
                                 QStringLiteral("Smooth the pictures before encoding.")};
    QCommandLineOption noSmoothing{QStringLiteral("no-smoothing"), QStringLiteral("No smoothing.")};
    QCommandLineOption config{QStringLiteral("config"),
                              QStringLiteral("The settings file to read and save (default: "
                                             "orvelle.cfg in the folder Orvelle runs in)."),
                              QStringLiteral("FILE")};
    QCommandLineOption testCamera{
        QStringLiteral("test-camera"),
        QStringLiteral("Offer the built-in Test Pattern Camera (as ORVELLE_TEST_CAMERA=1 does).")};
    QCommandLineOption listen{
        QStringLiteral("listen"),
        QStringLiteral("Serve on this one address of the machine only, IPv4 or IPv6 (127.0.0.1 "
                       "or ::1: this machine alone; 0.0.0.0: IPv4 alone), instead of on every "
                       "address of both. Listen= in the [Server] section of orvelle.cfg does "
                       "the same."),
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
bool PrepareAccess(const QCommandLineParser& parser, const Options& options, bool screenless,
                   ServerAccess& access) {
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
    if (!screenless) {
        QMessageBox::critical(nullptr, QStringLiteral("Orvelle"),
                              QStringLiteral("Orvelle cannot start: ") +
                                  QString::fromStdString(why));
    }
    return false;
}

const char ExitCodes[] =
    "\nWithout a screen (a server, a service): orvelle --start runs the camera with no window,\n"
    "offscreen, with the settings file and the options above; SIGTERM stops it. The status\n"
    "lines go to the standard error, and systemd (Type=notify) hears when the first frame is\n"
    "served. A start that cannot succeed ends the program, with one of the codes below.\n"
    "\nExit codes:\n"
    "  0  ended by the window's closing or by SIGTERM\n"
    "  1  the camera failed to start (without a window)\n"
    "  2  an option or a setting cannot be used, or no display for the window\n"
    "  3  the port cannot be opened (taken by another program, say; without a window)\n"
    "  4  the camera refuses the size or rate (it says what it offers; without a window)\n";

// The toolkit's own options (-platform offscreen, -style Fusion ...), which the window's
// application takes from the same command line: accepted here, and kept out of the help.
void AcceptToolkitOptions(QCommandLineParser& parser) {
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "style", "stylesheet", "geometry", "qwindowgeometry", "title",
                             "qwindowtitle", "qwindowicon", "session", "name"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("VALUE"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

void SetUp(QCommandLineParser& parser, const Options& options) {
    parser.setApplicationDescription(QStringLiteral(
        "Streams a webcam or capture card as Motion JPEG over HTTP. The settings are kept in "
        "orvelle.cfg in the folder Orvelle is started from; the options below take the place "
        "of its values for this run, and are saved with the others after a good start."));
    // "-platform offscreen" as the toolkit reads it, not as the letters -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    AcceptToolkitOptions(parser);
    for (const QCommandLineOption* option :
         {&options.start, &options.listDevices, &options.device, &options.size, &options.rate,
          &options.port, &options.quality, &options.gray, &options.noGray, &options.smoothing,
          &options.noSmoothing, &options.config, &options.listen, &options.passwordFile,
          &options.tlsCert, &options.tlsKey, &options.testCamera}) {
        parser.addOption(*option);
    }
}

bool Refuse(const QString& option, const QString& value, const QString& why) {
    std::fprintf(stderr, "orvelle: --%s %s: %s\n", qPrintable(option), qPrintable(value),
                 qPrintable(why));
    return false;
}

// The window's settings on the command line; false, having said why, for a value out of range.
bool ReadChoices(const QCommandLineParser& parser, const Options& options, RunChoices& choices) {
    QString why;
    if (parser.isSet(options.device)) {
        choices.device = parser.value(options.device);
    }
    if (parser.isSet(options.size)) {
        int format = 0;
        if (!ParseSize(parser.value(options.size), format, why)) {
            return Refuse(QStringLiteral("size"), parser.value(options.size), why);
        }
        choices.format = format;
    }
    const struct {
        const QCommandLineOption& option;
        int lowest;
        int highest;
        std::optional<int>& value;
    } numbers[] = {{options.rate, 1, 30, choices.rate},
                   {options.port, 1, 32000, choices.port},
                   {options.quality, 0, 100, choices.quality}};
    for (const auto& number : numbers) {
        if (!parser.isSet(number.option)) {
            continue;
        }
        int value = 0;
        const QString text = parser.value(number.option);
        if (!ParseWhole(text, number.lowest, number.highest, value, why)) {
            return Refuse(number.option.names().first(), text, why);
        }
        number.value = value;
    }
    if (parser.isSet(options.gray) && parser.isSet(options.noGray)) {
        return Refuse(QStringLiteral("gray"), QString(),
                      QStringLiteral("--no-gray says otherwise"));
    }
    if (parser.isSet(options.smoothing) && parser.isSet(options.noSmoothing)) {
        return Refuse(QStringLiteral("smoothing"), QString(),
                      QStringLiteral("--no-smoothing says otherwise"));
    }
    if (parser.isSet(options.gray) || parser.isSet(options.noGray)) {
        choices.gray = parser.isSet(options.gray);
    }
    if (parser.isSet(options.smoothing) || parser.isSet(options.noSmoothing)) {
        choices.smoothing = parser.isSet(options.smoothing);
    }
    return true;
}

// Whether the window's toolkit can be started: a platform named, or a display to show on. With
// none and no window wanted, the program runs offscreen and says so.
bool FindDisplay(bool windowless, bool platformNamed) {
    if (platformNamed || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return true;
    }
    if (!windowless) {
        std::fputs("orvelle: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are "
                   "unset); orvelle --start runs the camera without one\n",
                   stderr);
        return false;
    }
    std::fputs("orvelle: no display (DISPLAY and WAYLAND_DISPLAY are unset): running without a "
               "window, as QT_QPA_PLATFORM=offscreen does\n",
               stderr);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

int PrintCameras() {
    CoInitialize(nullptr);
    const std::vector<ListedCamera> cameras = ListCameras();
    if (cameras.empty()) {
        std::fputs("orvelle: no camera found\n", stderr);
    }
    // The name as --device takes it, then what it offers, indented.
    for (const ListedCamera& camera : cameras) {
        const std::string sizes = OfferedSizes(reinterpret_cast<const WCHAR*>(camera.name.c_str()));
        std::printf("%s\n    %s\n", qPrintable(QString::fromStdU16String(camera.name)),
                    sizes.empty() ? "(what it offers cannot be read now)" : sizes.c_str());
    }
    CoUninitialize();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    RaiseDescriptorLimit();
    const Options options;
    QCommandLineParser parser;
    RunChoices choices;
    {
        // The command line is read before the window's toolkit starts, which needs a display:
        // help, version and every error in an option work where none can be opened.
        QCoreApplication text(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("orvelle"));
        QCoreApplication::setApplicationVersion(QStringLiteral(ORVELLE_VERSION));
        SetUp(parser, options);
        if (!parser.parse(QCoreApplication::arguments())) {
            std::fprintf(stderr, "orvelle: %s\nTry 'orvelle --help'.\n",
                         qPrintable(parser.errorText()));
            return ExitUnusable;
        }
        if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
            std::printf("%s%s", qPrintable(parser.helpText()), ExitCodes);
            return 0;
        }
        if (parser.isSet(QStringLiteral("version"))) {
            std::printf("orvelle %s\n", ORVELLE_VERSION);
            return 0;
        }
        if (!parser.positionalArguments().isEmpty()) {
            std::fprintf(stderr, "orvelle: unexpected argument '%s'\nTry 'orvelle --help'.\n",
                         qPrintable(parser.positionalArguments().first()));
            return ExitUnusable;
        }
        if (!ReadChoices(parser, options, choices)) {
            return ExitUnusable;
        }
    }
    if (parser.isSet(options.config)) {
        UseSettingsFile(parser.value(options.config).toStdString());
    }
    if (parser.isSet(options.testCamera)) {
        qputenv("ORVELLE_TEST_CAMERA", "1");
    }
    const bool listing = parser.isSet(options.listDevices);
    if (listing) {
        // The list needs no window, whatever the display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!FindDisplay(parser.isSet(options.start),
                            parser.isSet(QStringLiteral("platform")))) {
        return ExitUnusable;
    }

    TApplication application(argc, argv);
    if (listing) {
        return PrintCameras();
    }
    const QString platform = QGuiApplication::platformName();
    const bool screenless =
        platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
    TApplication::ShowErrorsInBoxes(!screenless);
    // Kept for the whole program: every session's server asks these passwords.
    ServerAccess access;
    if (!PrepareAccess(parser, options, screenless, access)) {
        return ExitUnusable;
    }

    int code = 0;
    TApplication::ShowingErrors([&] {
        TForm1 form;
        form.SetServerAccess(access.listenAddress, access.passwords.get(), access.tls.get());
        form.ApplyChoices(choices);
        if (choices.device && form.VideoDevices->currentIndex() < 0) {
            std::fprintf(stderr,
                         "orvelle: --device %s: no camera of that name is listed yet (%s); "
                         "it is chosen when it comes\n",
                         qPrintable(*choices.device), qPrintable(Listed(form)));
        }
        application.CloseOnSignals(&form);
        // Without a screen nobody could mend a start in the window: one that cannot succeed
        // ends the program instead, with its code.
        const bool endOnFailure = screenless && parser.isSet(options.start);
        if (endOnFailure) {
            // A setting that no start could use is told at once, not after a wait.
            QString unusable = form.PortProblem();
            if (unusable.isEmpty()) {
                unusable = form.CameraSettingsProblem();
            }
            if (!unusable.isEmpty()) {
                std::fprintf(stderr, "orvelle: cannot start: %s\n", qPrintable(unusable));
                code = ExitUnusable;
                return;
            }
        }
        form.show();
        if (parser.isSet(options.start)) {
            ReportStatus(form);
            if (endOnFailure) {
                EndOnFailedStart(form);
            }
            QTimer::singleShot(0, &form, [&form] { PressStart(form); });
        }
        code = application.exec();
        Notify(QStringLiteral("STOPPING=1"));
    });
    return code;
}
