// SPDX-License-Identifier: MIT
// TForm1: the main window, its controls and its event handlers.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>

#include "app/Choices.h"
#include "app/Session.h"
#include "app/Settings.h"
#include "capture/Devices.h"
#include "platform/dshow/CaptureClocks.h"
#include "platform/net/ListenAddress.h"
#include "ui_Main.h"

class CPasswords;
class CTlsContext;
class QCloseEvent;
class QEvent;
class QKeyEvent;

// What closing the window does; FormClose may change it (the window itself leaves it as it is).
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// The controls of Main.ui are members, by the names the form gives them (StartButton, Host...).
// Handlers take the control that raised the event; all run on the window thread. The session
// and the settings file are parts of their own, which the form owns and tells of its events.
class TForm1 : public QDialog, public Ui_TForm1, private TSession::Window {
    Q_OBJECT

public:
    // Builds the controls, then starts COM and the socket library and fills the lists. Its
    // sessions' cameras run on captureClocks (by default the product's).
    explicit TForm1(QWidget* parent = nullptr,
                    const platform::dshow::CaptureClocks& captureClocks = {});
    // Stops a session still running, then releases the socket library and COM.
    ~TForm1() override;

    void FormClose(QObject* Sender, TCloseAction& Action);
    void FormDestroy(QObject* Sender);
    void VideoDevicesChange(QObject* Sender);
    void StartButtonClick(QObject* Sender);
    void GrayClick(QObject* Sender);
    void SmootingClick(QObject* Sender);
    void QualityChange(QObject* Sender);
    void VideoButtonClick(QObject* Sender);
    void TestButtonClick(QObject* Sender);
    void Image1Click(QObject* Sender);
    void MailToClick(QObject* Sender);

    // The command line's settings put into the controls, after the settings file's. A camera
    // that is not listed yet is chosen when it appears.
    void ApplyChoices(const RunChoices& choices);
    // Why the controls cannot make a session, naming the settings file's value where it came
    // from: the port (0), and the rate (0) or the size (none); empty when they can.
    QString PortProblem() const override;
    QString CameraSettingsProblem() const override;

    // How the latest start ended, for a program that ends when a start fails.
    using StartFailure = TSession::StartFailure;
    StartFailure LastFailure() const { return m_session.LastFailure(); }
    // Hands url to the desktop's default handler for its scheme; does not wait, reports nothing.
    void OpenLink(const QString& url);

    // Where every later session's server listens (by default every address) and
    // whose passwords it asks (null: none; they must outlive the window).
    // tls, when not null, makes the server HTTPS (it must outlive the window too).
    void SetServerAccess(const platform::ListenAddress& listenAddress, const CPasswords* passwords,
                         CTlsContext* tls = nullptr);
    // The address viewers are pointed at: the one listened on when there is one, else the
    // address chosen in Host.
    QString AdvertisedHost() const;
    // For a session that runs: "640x480 at 30 fps on http://192.0.2.10:8088/"; else empty.
    QString StreamingSummary() const;

    // The status line, with why as its tooltip (empty: none); StatusChanged when either changes.
    void SetStatus(const QString& text, const QString& why = QString()) override;
    // Appends the cameras listed since the list was filled and removes those no longer listed;
    // when none is chosen, chooses the one chosen before it went, or the saved one.
    // DevicesChanged when the list changed.
    void FillInDevices();

Q_SIGNALS:
    void StatusChanged(const QString& text, const QString& why);
    void DevicesChanged();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BindEvents();
    // The status red and the logo that read on the window's colours.
    void ApplyPalette();
    static void OnDeviceChange(void* self);
    // The entry of the camera that was chosen when it left the list; -1 while it is not back.
    int MissingCameraEntry() const;

    // What the session asks of the window.
    void SessionStarted() override;
    void SessionServes() override;
    QString ChosenCamera() const override;

    TWindowSettings m_settings{*this};
    TSession m_session;
    ListedCamera m_missingCamera;          // the chosen camera the system stopped listing
    std::atomic<bool> m_fillQueued{false}; // a FillInDevices is on its way to the window thread
};

// The program's one window, set while it exists.
extern TForm1* Form1;
