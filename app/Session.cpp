// SPDX-License-Identifier: MIT
// TForm1's camera session: Start/Stop, the camera's news on the status line, the live options
// and the property pages.
#include "app/Main.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// How long a Stop waits for the session to end before it leaves the rest to a thread of its
// own: normally it ends at once, and the port is free when the press returns.
constexpr auto StopWait = std::chrono::milliseconds(400);

// The friendly name as UTF-16 code units; a name too long for the record is cut, so it stays
// zero-terminated (and, matching no device, fails to start the camera).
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
    SetStatus(QString());
}

void TForm1::StartSession() {
    TakeSettings();
    ActiveVideoIn = new CVideoIn(&CurrentSettings);
    m_sessionSaved = false;
    CVideoIn* session = ActiveVideoIn;
    FollowCamera(session);
    const StartResult result = ActiveVideoIn->Start();
    // Whatever the result, the button stops what the start left running: say so before a save
    // that fails shows its error.
    StartButton->setText(QStringLiteral("&Stop"));
    switch (result) {
    case StartRunning:
        ShowCameraState(session);
        break;
    case StartCameraFailed:
        SetStatus(CameraFailedText, QString::fromStdU16String(session->Reason()));
        break;
    default:
        SetStatus(QStringLiteral("Network error. Cannot start server."));
        break;
    }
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
    CurrentSettings.listenAddress = m_listenAddress;
    CurrentSettings.passwords = m_passwords;
    CurrentSettings.tls = m_tls;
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
        SetStatus(OkText);
        if (!m_sessionSaved) {
            // The first frame made the start a success: as after a start that returned at once.
            m_sessionSaved = true;
            VideoButton->setEnabled(true);
            SaveSettings();
        }
        break;
    case CameraState::Lost:
        SetStatus(LostText, QString::fromStdU16String(session->Reason()));
        break;
    case CameraState::Failed:
        SetStatus(CameraFailedText, QString::fromStdU16String(session->Reason()));
        break;
    default:
        break;
    }
}

void TForm1::SetServerAccess(uint32_t listenAddress, const CPasswords* passwords,
                             CTlsContext* tls) {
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
        .arg(CurrentSettings.tls != nullptr ? QStringLiteral("https") : QStringLiteral("http"))
        // No address up but the loopback: the stream is still there for this machine.
        .arg(AdvertisedHost().isEmpty() ? QStringLiteral("127.0.0.1") : AdvertisedHost())
        .arg(static_cast<uint16_t>(CurrentSettings.port));
}

void TForm1::StopSession() {
    m_teardowns->Hand(std::exchange(ActiveVideoIn, nullptr));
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
    if (ActiveVideoIn != nullptr) {
        ActiveVideoIn->ShowProperties(HwndFromWidget(this));
    }
}
