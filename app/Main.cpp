// SPDX-License-Identifier: MIT
// TForm1: window creation, its events, the device list filled in, and the orderly end.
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
#include "app/Teardowns.h"
#include "app/UpDown.h"
#include "capture/Devices.h"
#include "capture/VideoIn.h"
#include "platform/com/Com.h"
#include "platform/net/Winsock.h"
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

} // namespace

TForm1::TForm1(QWidget* parent) : QDialog(parent), m_teardowns(std::make_unique<Teardowns>()) {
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
    FillHostList();
    // Cameras listed later (a device service slow to answer or started after us) are filled in.
    NotifyDeviceChanges(&TForm1::OnDeviceChange, this);
    for (const ListedCamera& camera : ListCameras()) {
        AppendCamera(VideoDevices, camera);
    }
    // The list is filled without a choice; only the settings pick the device. An empty choice
    // says why Start is greyed out.
    VideoDevices->setCurrentIndex(-1);
    VideoDevices->setPlaceholderText(VideoDevices->count() == 0
                                         ? QStringLiteral("No camera found")
                                         : QStringLiteral("Choose a camera"));
    LoadSettings();
    if (VideoDevices->currentIndex() < 0) {
        StartButton->setEnabled(false);
    }
}

TForm1::~TForm1() {
    NotifyDeviceChanges(nullptr, nullptr);
    // Normally closing has ended the session already; never leave one running behind the window.
    if (ActiveVideoIn != nullptr) {
        StopSession();
    }
    m_teardowns.reset();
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
    if (ActiveVideoIn != nullptr) {
        StopSession();
    }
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
    VideoDevices->setPlaceholderText(VideoDevices->count() == 0
                                         ? QStringLiteral("No camera found")
                                         : QStringLiteral("Choose a camera"));
    if (VideoDevices->currentIndex() < 0) {
        const int back = MissingCameraEntry();
        if (back >= 0) {
            m_missingCamera = {};
        }
        // A camera named on the command line wins over the saved one, once it is listed.
        const int wanted = m_wantedCamera.isEmpty()
                               ? -1
                               : VideoDevices->findText(m_wantedCamera, Qt::MatchExactly);
        if (wanted >= 0) {
            m_wantedCamera.clear();
        }
        const int saved = back >= 0                  ? back
                          : wanted >= 0              ? wanted
                          : m_wantedCamera.isEmpty() ? SavedCameraEntry()
                                                     : -1;
        if (saved >= 0) {
            VideoDevices->setCurrentIndex(saved);
        }
        // A running session keeps its Stop button whatever the list shows.
        if (ActiveVideoIn == nullptr) {
            VideoDevicesChange(VideoDevices);
        }
    }
    Q_EMIT DevicesChanged();
}
