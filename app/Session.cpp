// SPDX-License-Identifier: MIT
// TForm1's camera session: Start/Stop, the camera's news on the status line, the live options
// and the property pages.
#include "app/Main.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <thread>
#include <utility>

#include "app/Teardowns.h"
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

// The friendly name (or identity) as UTF-16 code units; a text too long for the record is cut,
// so it stays zero-terminated (and, matching no device, fails to start the camera).
void CopyDeviceName(const QString& name, WCHAR (&target)[260]) {
    const qsizetype count = std::min<qsizetype>(name.size(), std::size(target) - 1);
    for (qsizetype i = 0; i < count; ++i) {
        target[i] = static_cast<WCHAR>(name.at(i).unicode());
    }
    target[count] = 0;
}

} // namespace

void TForm1::Teardowns::Hand(CVideoIn* session) {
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
        pending.push_back(std::move(thread));
    }
}

TForm1::Teardowns::~Teardowns() {
    for (std::thread& thread : pending) {
        thread.join();
    }
}

void TForm1::StartButtonClick(QObject*) {
    if (ActiveVideoIn == nullptr) {
        StartSession();
        return;
    }
    StopSession();
    VideoButton->setEnabled(false);
    StartButton->setText(QStringLiteral("&Start"));
    // The camera may have left the list while it ran.
    VideoDevicesChange(VideoDevices);
    SetStatus(QString());
}

void TForm1::StartSession() {
    TakeSettings();
    ActiveVideoIn =
        new CVideoIn(&CurrentSettings, ServerOptions{m_listenAddress, m_passwords, m_tls, {}});
    m_sessionSaved = false;
    CVideoIn* session = ActiveVideoIn;
    FollowCamera(session);
    const StartResult result = ActiveVideoIn->Start();
    // Whatever the result, the button stops what the start left running: say so before a save
    // that fails shows its error.
    StartButton->setText(QStringLiteral("&Stop"));
    m_failure = StartFailure::None;
    switch (result) {
    case StartRunning:
        ShowCameraState(session);
        break;
    case StartCameraFailed: {
        QString why = CameraSettingsProblem();
        if (why.isEmpty()) {
            why = QString::fromStdU16String(session->Reason());
        }
        // The device's own refusal of the size or rate says what it offers instead.
        m_failure = why.contains(QStringLiteral("; it offers ")) ? StartFailure::CameraRefused
                                                                 : StartFailure::Camera;
        SetStatus(CameraFailedText, why);
        break;
    }
    default:
        m_failure = StartFailure::Network;
        SetStatus(NetworkFailedText, NetworkReason(session->ServerError()));
        break;
    }
}

QString TForm1::NetworkReason(int error) const {
    if (const QString port = PortProblem(); !port.isEmpty()) {
        return port;
    }
    const QString where = m_listenAddress.IsAny() ? QStringLiteral("every address")
                                                  : QString::fromStdString(m_listenAddress.Text());
    QString why = QStringLiteral("cannot listen on port %1 of %2: %3")
                      .arg(static_cast<uint16_t>(Port->position()))
                      .arg(where, QString::fromLocal8Bit(std::strerror(error)));
    if (error == EADDRINUSE) {
        why += QStringLiteral(" (another program, or another Orvelle, serves there)");
    } else if (error == EACCES) {
        why += QStringLiteral(" (ports below 1024 are for the system)");
    }
    return why;
}

void TForm1::TakeSettings() {
    // No session and so no streaming thread exists: the record can be rewritten as a whole.
    CurrentSettings = CaptureSettings{};
    CurrentSettings.rate = static_cast<int16_t>(Rate->position());
    CurrentSettings.port = static_cast<int16_t>(Port->position());
    CurrentSettings.formatIndex = Format->currentIndex();
    CurrentSettings.quality = Quality->value();
    CurrentSettings.gray = Gray->isChecked() ? 1 : 0;
    CurrentSettings.smoothing = Smooting->isChecked() ? 1 : 0;
    CopyDeviceName(VideoDevices->currentText(), CurrentSettings.deviceName);
    CopyDeviceName(VideoDevices->currentData().toString(), CurrentSettings.deviceIdentity);
}

void TForm1::FollowCamera(CVideoIn* session) {
    // News of the camera comes on a capture thread: the status line changes on this one, and
    // only while the session it is about still exists.
    session->SetCameraNotify([this, session] {
        QMetaObject::invokeMethod(
            this,
            [this, session] {
                if (ActiveVideoIn == session) {
                    ShowCameraState(session);
                }
            },
            Qt::QueuedConnection);
    });
}

void TForm1::ShowCameraState(CVideoIn* session) {
    const CameraState state = session->State();
    switch (state) {
    case CameraState::Starting:
        SetStatus(StartingText);
        break;
    case CameraState::Running:
        m_failure = StartFailure::None;
        SetStatus(OkText);
        if (!m_sessionSaved) {
            // The first frame made the start a success: as after a start that returned at once.
            m_sessionSaved = true;
            VideoButton->setEnabled(true);
            SaveSettings();
        }
        break;
    case CameraState::Lost:
        // A camera that never ran was not lost: it never delivered its first frame.
        if (m_sessionSaved) {
            SetStatus(LostText, QString::fromStdU16String(session->Reason()));
        } else {
            SetStatus(NoPictureText, QStringLiteral("no frame came from %1 since the start; "
                                                    "it may be in use by another program")
                                         .arg(VideoDevices->currentText()));
        }
        break;
    case CameraState::Failed: {
        const QString why = QString::fromStdU16String(session->Reason());
        m_failure = why.contains(QStringLiteral("; it offers ")) ? StartFailure::CameraRefused
                                                                 : StartFailure::Camera;
        SetStatus(CameraFailedText, why);
        break;
    }
    default:
        break;
    }
}

void TForm1::SetServerAccess(const platform::ListenAddress& listenAddress,
                             const CPasswords* passwords, CTlsContext* tls) {
    m_listenAddress = listenAddress;
    m_passwords = passwords;
    m_tls = tls;
}

QString TForm1::StreamingSummary() const {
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
        .arg(AdvertisedHost().isEmpty() ? QStringLiteral("127.0.0.1") : AdvertisedHost())
        .arg(static_cast<uint16_t>(CurrentSettings.port));
}

void TForm1::StopSession() {
    CVideoIn* session = std::exchange(ActiveVideoIn, nullptr);
    if (session != nullptr && session == m_pagesSession) {
        // The property pages' caller still uses the session: the pages close first, and the
        // session is handed on once they have returned (VideoButtonClick).
        for (QDialog* dialog : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
            if (dialog->isVisible()) {
                dialog->reject();
            }
        }
        return;
    }
    m_teardowns->Hand(session);
}

void TForm1::GrayClick(QObject*) {
    StoreOption(CurrentSettings.gray, Gray->isChecked() ? 1 : 0);
}

void TForm1::SmootingClick(QObject*) {
    StoreOption(CurrentSettings.smoothing, Smooting->isChecked() ? 1 : 0);
}

void TForm1::QualityChange(QObject*) {
    StoreOption(CurrentSettings.quality, Quality->value());
    Quality->setToolTip(QString::number(Quality->value()) + QLatin1Char('%'));
}

void TForm1::VideoButtonClick(QObject*) {
    CVideoIn* session = ActiveVideoIn;
    if (session == nullptr) {
        return;
    }
    // The pages run a loop of their own, in which a signal, a close or a Stop may end the
    // session: it stays whole until they return, and only then is stopped and deleted.
    m_pagesSession = session;
    session->ShowProperties(HwndFromWidget(this));
    m_pagesSession = nullptr;
    if (ActiveVideoIn != session) {
        m_teardowns->Hand(session);
    }
}
