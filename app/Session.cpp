// SPDX-License-Identifier: MIT
// TSession: Start/Stop, the camera's news on the status line, the live options and the property
// pages.
#include "app/Session.h"

#include <QDialog>
#include <QMetaObject>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <utility>

#include "capture/CaptureSettings.h"
#include "capture/VideoIn.h"
#include "platform/win/QtHandle.h"

namespace {

const QString StartingText = QStringLiteral("Starting the camera...");
const QString OkText = QStringLiteral("OK.");
const QString CameraFailedText = QStringLiteral("Cannot start the camera.");
const QString LostText = QStringLiteral("Camera lost. Waiting for it.");
const QString NoPictureText = QStringLiteral("The camera gave no picture. Waiting for it.");
const QString NetworkFailedText = QStringLiteral("Network error. Cannot start server.");

// How long a Stop waits for the session to end before it leaves the rest to a thread of its
// own: normally it ends at once, and the port is free when the press returns.
constexpr auto StopWait = std::chrono::milliseconds(400);

// The device's own refusal of the size or rate says what it offers instead.
TSession::StartFailure CameraFailure(const QString& why) {
    return why.contains(QStringLiteral("; it offers ")) ? TSession::StartFailure::CameraRefused
                                                        : TSession::StartFailure::Camera;
}

} // namespace

TSession::TSession(Window& window, QWidget& pages,
                   const platform::dshow::CaptureClocks& captureClocks)
    : m_window(window), m_pages(pages), m_captureClocks(captureClocks) {}

TSession::~TSession() {
    End();
}

void TSession::SetServerAccess(const platform::ListenAddress& listenAddress,
                               const CPasswords* passwords, CTlsContext* tls) {
    m_listenAddress = listenAddress;
    m_passwords = passwords;
    m_tls = tls;
}

bool TSession::Running() const {
    return ActiveVideoIn != nullptr;
}

void TSession::Start(const CaptureSettings& chosen) {
    // No session and so no streaming thread exists: the record can be rewritten as a whole.
    CurrentSettings = chosen;
    ActiveVideoIn = new CVideoIn(
        &CurrentSettings, ServerOptions{m_listenAddress, m_passwords, m_tls, {}}, m_captureClocks);
    m_served = false;
    CVideoIn* session = ActiveVideoIn;
    FollowCamera(session);
    const StartResult result = session->Start();
    // Whatever the result, the button stops what the start left running: said before a save
    // that fails shows its error.
    m_window.SessionStarted();
    m_failure = StartFailure::None;
    switch (result) {
    case StartRunning:
        ShowCameraState(session);
        break;
    case StartCameraFailed: {
        QString why = m_window.CameraSettingsProblem();
        if (why.isEmpty()) {
            why = QString::fromStdU16String(session->Reason());
        }
        m_failure = CameraFailure(why);
        m_window.SetStatus(CameraFailedText, why);
        break;
    }
    default:
        m_failure = StartFailure::Network;
        m_window.SetStatus(NetworkFailedText, NetworkReason(session->ServerError()));
        break;
    }
}

QString TSession::NetworkReason(int error) const {
    if (const QString port = m_window.PortProblem(); !port.isEmpty()) {
        return port;
    }
    const QString where = m_listenAddress.IsAny() ? QStringLiteral("every address")
                                                  : QString::fromStdString(m_listenAddress.Text());
    QString why = QStringLiteral("cannot listen on port %1 of %2: %3")
                      .arg(static_cast<uint16_t>(CurrentSettings.port))
                      .arg(where, QString::fromLocal8Bit(std::strerror(error)));
    if (error == EADDRINUSE) {
        why += QStringLiteral(" (another program, or another Orvelle, serves there)");
    } else if (error == EACCES) {
        why += QStringLiteral(" (ports below 1024 are for the system)");
    }
    return why;
}

void TSession::FollowCamera(CVideoIn* session) {
    // News of the camera comes on a capture thread: the status line changes on the window
    // thread, and only while the session it is about still exists.
    session->SetCameraNotify([this, session] {
        QMetaObject::invokeMethod(
            &m_pages,
            [this, session] {
                if (ActiveVideoIn == session) {
                    ShowCameraState(session);
                }
            },
            Qt::QueuedConnection);
    });
}

void TSession::ShowCameraState(CVideoIn* session) {
    switch (session->State()) {
    case CameraState::Starting:
        m_window.SetStatus(StartingText, QString());
        break;
    case CameraState::Running:
        m_failure = StartFailure::None;
        m_window.SetStatus(OkText, QString());
        if (!m_served) {
            // The first frame made the start a success: as after a start that returned at once.
            m_served = true;
            m_window.SessionServes();
        }
        break;
    case CameraState::Lost:
        // A camera that never ran was not lost: it never delivered its first frame.
        if (m_served) {
            m_window.SetStatus(LostText, QString::fromStdU16String(session->Reason()));
        } else {
            m_window.SetStatus(NoPictureText,
                               QStringLiteral("no frame came from %1 since the start; "
                                              "it may be in use by another program")
                                   .arg(m_window.ChosenCamera()));
        }
        break;
    case CameraState::Failed: {
        const QString why = QString::fromStdU16String(session->Reason());
        m_failure = CameraFailure(why);
        m_window.SetStatus(CameraFailedText, why);
        break;
    }
    default:
        break;
    }
}

QString TSession::StreamingSummary(const QString& host) const {
    if (ActiveVideoIn == nullptr || ActiveVideoIn->State() != CameraState::Running) {
        return {};
    }
    // What the session was started with: the record is not rewritten while it runs.
    const Resolution size = ResolutionFor(CurrentSettings.formatIndex);
    return QStringLiteral("%1x%2 at %3 fps on %4://%5:%6/")
        .arg(size.width)
        .arg(size.height)
        .arg(CurrentSettings.rate)
        .arg(m_tls != nullptr ? QStringLiteral("https") : QStringLiteral("http"))
        // No address up but the loopback: the stream is still there for this machine.
        .arg(host.isEmpty() ? QStringLiteral("127.0.0.1") : host)
        .arg(static_cast<uint16_t>(CurrentSettings.port));
}

void TSession::Stop() {
    CVideoIn* session = std::exchange(ActiveVideoIn, nullptr);
    if (session == nullptr) {
        return;
    }
    if (session == m_pagesSession) {
        // The property pages' caller still uses the session: the pages close first, and the
        // session is handed on once they have returned (ShowPages).
        for (QDialog* dialog : m_pages.findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
            if (dialog->isVisible()) {
                dialog->reject();
            }
        }
        return;
    }
    Hand(session);
}

void TSession::End() {
    Stop();
    for (std::thread& thread : m_stopping) {
        thread.join();
    }
    m_stopping.clear();
}

void TSession::Hand(CVideoIn* session) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread([session, done = std::move(done)]() mutable {
        session->Stop();
        delete session;
        done.set_value();
    });
    if (ended.wait_for(StopWait) == std::future_status::ready) {
        thread.join();
    } else {
        m_stopping.push_back(std::move(thread));
    }
}

void TSession::SetGray(bool gray) {
    StoreOption(CurrentSettings.gray, gray ? 1 : 0);
}

void TSession::SetSmoothing(bool smoothing) {
    StoreOption(CurrentSettings.smoothing, smoothing ? 1 : 0);
}

void TSession::SetQuality(int quality) {
    StoreOption(CurrentSettings.quality, quality);
}

void TSession::ShowPages() {
    CVideoIn* session = ActiveVideoIn;
    if (session == nullptr) {
        return;
    }
    // The pages run a loop of their own, in which a signal, a close or a Stop may end the
    // session: it stays whole until they return, and only then is stopped and deleted.
    m_pagesSession = session;
    session->ShowProperties(HwndFromWidget(&m_pages));
    m_pagesSession = nullptr;
    if (ActiveVideoIn != session) {
        Hand(session);
    }
}
