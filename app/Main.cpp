// SPDX-License-Identifier: MIT
// TForm1: window creation, its events and their handlers, the device list filled in, and the
// orderly end.
#include "app/Main.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <algorithm>
#include <vector>

#include "app/Application.h"
#include "app/Colours.h"
#include "app/Fitting.h"
#include "app/Links.h"
#include "app/UpDown.h"
#include "capture/CaptureSettings.h"
#include "capture/Devices.h"
#include "platform/com/Com.h"
#include "platform/net/Winsock.h"
#include "platform/shell/Shell.h"
#include "platform/win/QtHandle.h"

TForm1* Form1 = nullptr;

namespace {

// Filled by the socket library's start-up; nothing reads it.
WSADATA wsaData;

// A slot that runs handler; what escapes it goes to the application's error box right here, so
// that no exception ever unwinds through the toolkit's own event code.
template <typename Handler> auto ErrorShowingSlot(Handler handler) {
    return [handler] { TApplication::ShowingErrors(handler); };
}

// Appends the camera's name to the device list, with its identity as the entry's data.
void AppendCamera(QComboBox* list, const ListedCamera& camera) {
    const LRESULT index = SendMessageW(HwndFromWidget(list), CB_ADDSTRING, 0,
                                       reinterpret_cast<LPARAM>(camera.name.c_str()));
    if (index != CB_ERR) {
        list->setItemData(static_cast<int>(index), QString::fromStdU16String(camera.identity));
    }
}

// What the empty device list shows: no camera at all, or one to choose.
void ShowDevicesPlaceholder(QComboBox* list) {
    list->setPlaceholderText(list->count() == 0 ? QStringLiteral("No camera found")
                                                : QStringLiteral("Choose a camera"));
}

} // namespace

TForm1::TForm1(QWidget* parent, const platform::dshow::CaptureClocks& captureClocks)
    : QDialog(parent), m_session(*this, *this, captureClocks) {
    Q_INIT_RESOURCE(app);
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/app/orvelle-64.png")));
    setFont(WindowFont());
    FitTexts(this);
    setFixedSize(size());
    Rate->setAssociate(Edit2);
    Port->setAssociate(Edit1);
    FitNumbers(Edit2, Rate);
    FitNumbers(Edit1, Port);
    ApplyPalette();
    Image1->setToolTip(QStringLiteral(ORVELLE_WEB_ADDRESS));
    BindEvents();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    Form1 = this;

    CoInitialize(nullptr);
    WSAStartup(0x0002, &wsaData);
    Host->clear();
    FillHostList(Host);
    // Cameras listed later (a device service slow to answer or started after us) are filled in.
    NotifyDeviceChanges(&TForm1::OnDeviceChange, this);
    for (const ListedCamera& camera : ListCameras()) {
        AppendCamera(VideoDevices, camera);
    }
    // The list is filled without a choice; only the settings pick the device. An empty choice
    // says why Start is greyed out.
    VideoDevices->setCurrentIndex(-1);
    ShowDevicesPlaceholder(VideoDevices);
    m_settings.Load();
    if (VideoDevices->currentIndex() < 0) {
        StartButton->setEnabled(false);
    }
}

TForm1::~TForm1() {
    NotifyDeviceChanges(nullptr, nullptr);
    // Normally closing has ended the session already; never leave one running behind the window.
    m_session.End();
    FormDestroy(this);
    if (Form1 == this) {
        Form1 = nullptr;
    }
}

// Check boxes report code changes too, the device list only the user's choice, the slider
// every change of position.
void TForm1::BindEvents() {
    connect(VideoDevices, &QComboBox::activated, this,
            ErrorShowingSlot([this] { VideoDevicesChange(VideoDevices); }));
    connect(StartButton, &QPushButton::clicked, this,
            ErrorShowingSlot([this] { StartButtonClick(StartButton); }));
    connect(TestButton, &QPushButton::clicked, this,
            ErrorShowingSlot([this] { TestButtonClick(TestButton); }));
    connect(VideoButton, &QPushButton::clicked, this,
            ErrorShowingSlot([this] { VideoButtonClick(VideoButton); }));
    connect(Gray, &QCheckBox::toggled, this, ErrorShowingSlot([this] { GrayClick(Gray); }));
    connect(Smooting, &QCheckBox::toggled, this,
            ErrorShowingSlot([this] { SmootingClick(Smooting); }));
    connect(Quality, &QSlider::valueChanged, this,
            ErrorShowingSlot([this] { QualityChange(Quality); }));
    connect(Image1, &TImage::clicked, this, ErrorShowingSlot([this] { Image1Click(Image1); }));
    connect(MailTo, &TImage::clicked, this, ErrorShowingSlot([this] { MailToClick(MailTo); }));
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        ApplyPalette();
    }
    QDialog::changeEvent(event);
}

void TForm1::ApplyPalette() {
    // The status line lies on the panel, which shows the window colour.
    const QColor background = palette().color(QPalette::Window);
    QPalette status = Status->palette();
    status.setColor(QPalette::WindowText, ReadableRed(background));
    Status->setPalette(status);
    const QString logo = IsDark(background) ? QStringLiteral(":/app/logo-dark.svg")
                                            : QStringLiteral(":/app/logo.svg");
    if (Image1->source() != logo) {
        Image1->setSource(logo);
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    TCloseAction action = caFree;
    FormClose(this, action);
    if (action == caNone || action == caMinimize) {
        event->ignore();
        if (action == caMinimize) {
            showMinimized();
        }
        return;
    }
    QDialog::closeEvent(event);
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // A dialog closes on Esc; this window closes only when the user closes it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm1::FormClose(QObject*, TCloseAction&) {
    m_session.Stop();
}

void TForm1::FormDestroy(QObject*) {
    WSACleanup();
    CoUninitialize();
}

void TForm1::VideoDevicesChange(QObject*) {
    StartButton->setEnabled(VideoDevices->currentIndex() >= 0);
}

int TForm1::MissingCameraEntry() const {
    for (int i = 0; !m_missingCamera.name.empty() && i < VideoDevices->count(); ++i) {
        if (VideoDevices->itemText(i).toStdU16String() == m_missingCamera.name &&
            (m_missingCamera.identity.empty() ||
             SameCamera(m_missingCamera.identity,
                        VideoDevices->itemData(i).toString().toStdU16String()))) {
            return i;
        }
    }
    return -1;
}

void TForm1::SetStatus(const QString& text, const QString& why) {
    if (Status->text() == text && Status->toolTip() == why) {
        return;
    }
    Status->setText(text);
    Status->setToolTip(why);
    Q_EMIT StatusChanged(text, why);
}

void TForm1::OnDeviceChange(void* self) {
    auto* form = static_cast<TForm1*>(self);
    if (form->m_fillQueued.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(
        form,
        [form] {
            form->m_fillQueued = false;
            form->FillInDevices();
        },
        Qt::QueuedConnection);
}

void TForm1::FillInDevices() {
    std::vector<ListedCamera> listed = ListCameras();
    // Entries of cameras the system still lists stay where they are; the others go.
    bool changed = false;
    for (int i = 0; i < VideoDevices->count();) {
        const ListedCamera entry{VideoDevices->itemText(i).toStdU16String(),
                                 VideoDevices->itemData(i).toString().toStdU16String()};
        const auto still = std::find_if(listed.begin(), listed.end(), [&](const ListedCamera& c) {
            return c.name == entry.name && c.identity == entry.identity;
        });
        if (still != listed.end()) {
            listed.erase(still);
            ++i;
            continue;
        }
        if (i == VideoDevices->currentIndex()) {
            // Chosen again once it is back; meanwhile nothing else is chosen in its place.
            m_missingCamera = entry;
            VideoDevices->setCurrentIndex(-1);
        }
        VideoDevices->removeItem(i);
        changed = true;
    }
    for (const ListedCamera& camera : listed) {
        AppendCamera(VideoDevices, camera);
        changed = true;
    }
    if (!changed) {
        return;
    }
    ShowDevicesPlaceholder(VideoDevices);
    if (VideoDevices->currentIndex() < 0) {
        const int back = MissingCameraEntry();
        if (back >= 0) {
            m_missingCamera = {};
        }
        // The camera chosen before it went comes first, then the command line's or the saved one
        // (asked either way: a named camera, once listed, is no longer waited for).
        const int asked = m_settings.CameraToChoose();
        const int chosen = back >= 0 ? back : asked;
        if (chosen >= 0) {
            VideoDevices->setCurrentIndex(chosen);
        }
        // A running session keeps its Stop button whatever the list shows.
        if (!m_session.Running()) {
            VideoDevicesChange(VideoDevices);
        }
    }
    Q_EMIT DevicesChanged();
}

void TForm1::StartButtonClick(QObject*) {
    if (!m_session.Running()) {
        m_session.Start(m_settings.Chosen());
        return;
    }
    m_session.Stop();
    VideoButton->setEnabled(false);
    StartButton->setText(QStringLiteral("&Start"));
    // The camera may have left the list while it ran.
    VideoDevicesChange(VideoDevices);
    SetStatus(QString());
}

void TForm1::SessionStarted() {
    StartButton->setText(QStringLiteral("&Stop"));
}

void TForm1::SessionServes() {
    VideoButton->setEnabled(true);
    m_settings.Save();
}

QString TForm1::ChosenCamera() const {
    return VideoDevices->currentText();
}

void TForm1::GrayClick(QObject*) {
    m_session.SetGray(Gray->isChecked());
}

void TForm1::SmootingClick(QObject*) {
    m_session.SetSmoothing(Smooting->isChecked());
}

void TForm1::QualityChange(QObject*) {
    m_session.SetQuality(Quality->value());
    Quality->setToolTip(QString::number(Quality->value()) + QLatin1Char('%'));
}

void TForm1::VideoButtonClick(QObject*) {
    m_session.ShowPages();
}

void TForm1::ApplyChoices(const RunChoices& choices) {
    m_settings.Apply(choices);
    if (choices.device) {
        VideoDevicesChange(VideoDevices);
    }
}

QString TForm1::PortProblem() const {
    return m_settings.PortProblem();
}

QString TForm1::CameraSettingsProblem() const {
    return m_settings.CameraSettingsProblem();
}

void TForm1::SetServerAccess(const platform::ListenAddress& listenAddress,
                             const CPasswords* passwords, CTlsContext* tls) {
    m_session.SetServerAccess(listenAddress, passwords, tls);
}

QString TForm1::AdvertisedHost() const {
    return ::AdvertisedHost(m_session.ListenAddress(), Host->currentText());
}

QString TForm1::StreamingSummary() const {
    return m_session.StreamingSummary(AdvertisedHost());
}

// The address and port shown now, whether or not a session runs.
void TForm1::TestButtonClick(QObject*) {
    OpenLink(
        StreamLink(m_session.Https(), AdvertisedHost(), static_cast<int16_t>(Port->position())));
}

void TForm1::Image1Click(QObject*) {
    OpenLink(Image1->toolTip());
}

void TForm1::MailToClick(QObject*) {
    OpenLink(SupportLink());
}

void TForm1::OpenLink(const QString& url) {
    platform::OpenUrl(url.toStdString());
}
