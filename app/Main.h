// SPDX-License-Identifier: MIT
// TForm1: the main window, its controls and its event handlers.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/Choices.h"
#include "capture/Devices.h"
#include "platform/net/ListenAddress.h"
#include "ui_Main.h"

class CPasswords;
class CTlsContext;
class QCloseEvent;
class QEvent;
class QKeyEvent;
class CVideoIn;

// What closing the window does; FormClose may change it (the window itself leaves it as it is).
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// The controls of Main.ui are members, by the names the form gives them (StartButton, Host...).
// Handlers take the control that raised the event; all run on the window thread.
class TForm1 : public QDialog, public Ui_TForm1 {
    Q_OBJECT

public:
    // Builds the controls, then starts COM and the socket library and fills the lists.
    explicit TForm1(QWidget* parent = nullptr);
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

    // The settings file (Settings.cpp) and the address list and links (Links.cpp).
    void LoadSettings();
    void SaveSettings();
    // The command line's settings put into the controls, after LoadSettings. A camera that is
    // not listed yet is chosen when it appears.
    void ApplyChoices(const RunChoices& choices);
    // Why the controls cannot make a session, naming the settings file's value where it came
    // from: the port (0), and the rate (0) or the size (none); empty when they can.
    QString PortProblem() const;
    QString CameraSettingsProblem() const;

    // How the latest start ended, for a program that ends when a start fails.
    enum class StartFailure { None, Network, Camera, CameraRefused };
    StartFailure LastFailure() const { return m_failure; }
    void FillHostList();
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
    void SetStatus(const QString& text, const QString& why = QString());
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
    // The session's start and stop, its news and options (Session.cpp).
    void StartSession();
    // CurrentSettings from the controls, for a session about to start.
    void TakeSettings();
    // Has the session's camera news shown on the window thread while the session is current.
    void FollowCamera(CVideoIn* session);
    void StopSession();
    // Why the server does not listen, from the system's error number, for people.
    QString NetworkReason(int error) const;

    // Shows how the session's camera is doing; the first "OK." of a session saves the settings.
    void ShowCameraState(CVideoIn* session);
    static void OnDeviceChange(void* self);
    // The entry of the saved camera: the one of the saved identity when it is listed, else the
    // one at the saved index; -1 when neither.
    int SavedCameraEntry() const;
    // The entry of the camera that was chosen when it left the list; -1 while it is not back.
    int MissingCameraEntry() const;

    platform::ListenAddress m_listenAddress{};
    const CPasswords* m_passwords = nullptr;
    CTlsContext* m_tls = nullptr;
    struct Teardowns;
    std::unique_ptr<Teardowns> m_teardowns; // sessions stopping off the window thread
    int m_savedCamera = -1;                 // the device index the settings file holds
    QString m_savedIdentity;                // and the identity of that camera; may be empty
    ListedCamera m_missingCamera;           // the chosen camera the system stopped listing
    QString m_wantedCamera;                 // a camera named on the command line, not yet listed
    // Saved values the controls could not take, said as the settings file has them.
    QString m_rateNote, m_formatNote, m_portNote;
    StartFailure m_failure = StartFailure::None;
    bool m_sessionSaved = false;           // the settings were saved for the current session
    CVideoIn* m_pagesSession = nullptr;    // the session whose property pages are open
    std::atomic<bool> m_fillQueued{false}; // a FillInDevices is on its way to the window thread
};

// The program's one window, set while it exists.
extern TForm1* Form1;
