// SPDX-License-Identifier: MIT
// TForm1: window creation, Start/Stop, the live options, the property pages and the orderly end.
#include "app/Main.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "app/Application.h"
#include "app/Colours.h"
#include "app/UpDown.h"
#include "capture/CaptureSettings.h"
#include "capture/Devices.h"
#include "capture/VideoIn.h"
#include "platform/com/Com.h"
#include "platform/net/Winsock.h"
#include "platform/win/QtHandle.h"

TForm1* Form1 = nullptr;

namespace {

const QString StartingText = QStringLiteral("Starting the camera...");
const QString OkText = QStringLiteral("OK.");
const QString CameraFailedText = QStringLiteral("Cannot start the camera.");
const QString LostText = QStringLiteral("Camera lost. Waiting for it.");

// How long a Stop waits for the session to end before it leaves the rest to a thread of its
// own: normally it ends at once, and the port is free when the press returns.
constexpr auto StopWait = std::chrono::milliseconds(400);

// Filled by the socket library's start-up; nothing reads it.
WSADATA wsaData;

QFont WindowFont() {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
        QFont font(QStringLiteral("Tahoma"));
        font.setPixelSize(11);
        return font;
    }
    // The places are measured for Tahoma, a narrow face: the desktop's sans-serif in its
    // semi-condensed width (where it has one) keeps the texts inside them.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStretch(QFont::SemiCondensed);
    font.setPixelSize(11);
    return font;
}

// Labels and check boxes grow to the right when their text needs more room than the place.
void FitTexts(QWidget* form) {
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget)) {
            const int needed = widget->sizeHint().width();
            if (needed > widget->width()) {
                widget->resize(needed, widget->height());
            }
        }
    }
}

// The width that a line edit leaves for its text: its contents less the fixed inner margin that
// QLineEdit keeps on either side, and the cursor.
int TextRoom(const QLineEdit* edit) {
    constexpr int InnerMargin = 2;
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    return contents.width() - margins.left() - margins.right() - 2 * InnerMargin - 1;
}

// The widest text the up-down's range can show in the font.
int WidestNumber(const QFontMetrics& metrics, const TUpDown* upDown) {
    int digit = 0;
    for (char c = '0'; c <= '9'; ++c) {
        digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
    }
    const int digits = static_cast<int>(
        QString::number(std::max(std::abs(upDown->minimum()), std::abs(upDown->maximum()))).size());
    return digit * digits +
           (upDown->minimum() < 0 ? metrics.horizontalAdvance(QLatin1Char('-')) : 0);
}

// The edit box keeps its place; its font narrows, then shrinks, until every number of the range
// fits, so no digit is scrolled out of sight (a wide fallback font cuts five digits in 34 px).
void FitNumbers(QLineEdit* edit, const TUpDown* upDown) {
    const int room = TextRoom(edit);
    QFont font = edit->font();
    const int stretch = font.stretch() > 0 ? font.stretch() : 100;
    struct Try {
        int pixelSize;
        int stretch;
    };
    const Try tries[] = {{11, stretch},
                         {11, QFont::Condensed},
                         {10, QFont::Condensed},
                         {9, QFont::Condensed},
                         {8, QFont::Condensed}};
    for (const Try& attempt : tries) {
        font.setPixelSize(attempt.pixelSize);
        font.setStretch(std::min(stretch, attempt.stretch));
        if (WidestNumber(QFontMetrics(font), upDown) <= room) {
            break;
        }
    }
    edit->setFont(font);
}

// The friendly name as UTF-16 code units; a name too long for the record is cut, so it stays
// zero-terminated (and, matching no device, fails to start the camera).
void CopyDeviceName(const QString& name, WCHAR (&target)[260]) {
    const qsizetype count = std::min<qsizetype>(name.size(), std::size(target) - 1);
    for (qsizetype i = 0; i < count; ++i) {
        target[i] = static_cast<WCHAR>(name.at(i).unicode());
    }
    target[count] = 0;
}

// A slot that runs handler; what escapes it goes to the application's error box right here, so
// that no exception ever unwinds through the toolkit's own event code.
template <typename Handler> auto ErrorShowingSlot(Handler handler) {
    return [handler] { TApplication::ShowingErrors(handler); };
}

} // namespace

// Sessions stopped on threads of their own: each is waited for a moment, and the rest at the
// window's end, so nothing is left running when the program ends.
struct TForm1::Teardowns {
    std::vector<std::thread> pending; // the window thread's own

    void Hand(CVideoIn* session) {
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

    ~Teardowns() {
        for (std::thread& thread : pending) {
            thread.join();
        }
    }
};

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
    ListDevices(HwndFromWidget(VideoDevices), false);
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
    QComboBox listed;
    ListDevices(HwndFromWidget(&listed), false);
    // Only appended: an entry never goes while the user may have chosen it.
    bool appended = false;
    for (int i = 0; i < listed.count(); ++i) {
        const QString name = listed.itemText(i);
        int before = 0;
        for (int j = 0; j < i; ++j) {
            before += listed.itemText(j) == name ? 1 : 0;
        }
        int shown = 0;
        for (int j = 0; j < VideoDevices->count(); ++j) {
            shown += VideoDevices->itemText(j) == name ? 1 : 0;
        }
        if (shown <= before) {
            SendMessageW(HwndFromWidget(VideoDevices), CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(name.utf16()));
            appended = true;
        }
    }
    if (!appended) {
        return;
    }
    VideoDevices->setPlaceholderText(QStringLiteral("Choose a camera"));
    if (VideoDevices->currentIndex() < 0 && m_savedCamera >= 0 &&
        m_savedCamera < VideoDevices->count()) {
        VideoDevices->setCurrentIndex(m_savedCamera);
        VideoDevicesChange(VideoDevices);
    }
    Q_EMIT DevicesChanged();
}

void TForm1::StartSession() {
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

    ActiveVideoIn = new CVideoIn(&CurrentSettings);
    m_sessionSaved = false;
    // News of the camera comes on a capture thread: the status line changes on this one, and
    // only while the session it is about still exists.
    CVideoIn* session = ActiveVideoIn;
    ActiveVideoIn->SetCameraNotify([this, session] {
        QMetaObject::invokeMethod(
            this,
            [this, session] {
                if (ActiveVideoIn == session) {
                    ShowCameraState(session);
                }
            },
            Qt::QueuedConnection);
    });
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

void TForm1::SetServerAccess(uint32_t listenAddress, const CPasswords* passwords) {
    m_listenAddress = listenAddress;
    m_passwords = passwords;
}

QString TForm1::StreamingSummary() const {
    if (ActiveVideoIn == nullptr || ActiveVideoIn->State() != CameraState::Running) {
        return {};
    }
    // What the session was started with: the record is not rewritten while it runs.
    const Resolution size = ResolutionFor(CurrentSettings.formatIndex);
    return QStringLiteral("%1x%2 at %3 fps on http://%4:%5/")
        .arg(size.width)
        .arg(size.height)
        .arg(CurrentSettings.rate)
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
