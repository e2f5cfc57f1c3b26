// SPDX-License-Identifier: MIT
// TSession: the window's camera session: its start and stop, the camera's news, the live options
// and the property pages.
#pragma once

#include <QString>
#include <thread>
#include <vector>

#include "platform/dshow/CaptureClocks.h"
#include "platform/net/ListenAddress.h"

class CPasswords;
class CTlsContext;
class CVideoIn;
class QWidget;
struct CaptureSettings;

// The session is the program's one ActiveVideoIn with CurrentSettings as its record; it runs on
// the window thread, and the camera's news comes to it there.
class TSession {
public:
    // How the latest start ended, for a program that ends when a start fails.
    enum class StartFailure { None, Network, Camera, CameraRefused };

    // What the session asks of the window it runs for; every call comes on the window thread.
    class Window {
    public:
        // The status line, with why as its tooltip (empty: none).
        virtual void SetStatus(const QString& text, const QString& why) = 0;
        // The start has returned, whatever it did: the window's Start button stops it from now.
        virtual void SessionStarted() = 0;
        // The session's first frame came: the start was a good one.
        virtual void SessionServes() = 0;
        // Why the window's port, or its rate or size, can make no session; empty when they can.
        virtual QString PortProblem() const = 0;
        virtual QString CameraSettingsProblem() const = 0;
        // The name of the camera the window's list shows as chosen now.
        virtual QString ChosenCamera() const = 0;

    protected:
        ~Window() = default;
    };

    // window is told of the session; pages is the widget the property pages open over and the
    // one the camera's news is queued to. Both must outlive the session. Every session's camera
    // runs on captureClocks (by default the product's).
    TSession(Window& window, QWidget& pages,
             const platform::dshow::CaptureClocks& captureClocks = {});
    // End()
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // Where every later session's server listens (by default every address) and whose
    // passwords it asks (null: none; they must outlive the session). tls, when not null, makes
    // the server HTTPS (it must outlive the session too).
    void SetServerAccess(const platform::ListenAddress& listenAddress, const CPasswords* passwords,
                         CTlsContext* tls);
    const platform::ListenAddress& ListenAddress() const { return m_listenAddress; }
    bool Https() const { return m_tls != nullptr; }

    // Whether a session exists (it may be starting, running, lost or failed).
    bool Running() const;
    // Makes the session of chosen (with the server access above) and starts it; what came of
    // the start goes to the status line and LastFailure. Only while none exists.
    void Start(const CaptureSettings& chosen);
    // Ends the session: it stops and is deleted on a thread of its own, waited for a moment.
    // While its property pages are open, they close first and it ends once they have returned.
    void Stop();
    // Stops a session still running and waits for every one still stopping: nothing is left
    // running after it.
    void End();
    StartFailure LastFailure() const { return m_failure; }
    // For a session that runs: "640x480 at 30 fps on http://192.0.2.10:8088/" with host as the
    // address (the loopback when empty); else empty.
    QString StreamingSummary(const QString& host) const;

    // The live options, which a running session takes from its next frame on.
    void SetGray(bool gray);
    void SetSmoothing(bool smoothing);
    void SetQuality(int quality);
    // The camera's property pages, over the window, until they are closed.
    void ShowPages();

private:
    // Has the camera's news shown on the window thread while the session is current.
    void FollowCamera(CVideoIn* session);
    // Shows how the session's camera is doing; its first "OK." tells the window it serves.
    void ShowCameraState(CVideoIn* session);
    // Why the server does not listen, from the system's error number, for people.
    QString NetworkReason(int error) const;
    // Stops and deletes the session on a thread of its own; returns once it has ended, or after
    // a moment, leaving the rest to the thread (joined by End).
    void Hand(CVideoIn* session);

    Window& m_window;
    QWidget& m_pages;
    const platform::dshow::CaptureClocks m_captureClocks;
    platform::ListenAddress m_listenAddress{};
    const CPasswords* m_passwords = nullptr;
    CTlsContext* m_tls = nullptr;
    StartFailure m_failure = StartFailure::None;
    bool m_served = false;               // the current session has told the window it serves
    CVideoIn* m_pagesSession = nullptr;  // the session whose property pages are open
    std::vector<std::thread> m_stopping; // sessions still stopping; the window thread's own
};
