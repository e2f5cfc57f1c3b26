// SPDX-License-Identifier: MIT
// The main window driven as a user would, with a real session on the synthetic camera.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Palettes.h"
#include "app/Application.h"
#include "app/Colours.h"
#include "app/Image.h"
#include "app/Main.h"
#include "app/UpDown.h"
#include "capture/CaptureSettings.h"
#include "capture/VideoIn.h"
#include "platform/dshow/testing/TestDevices.h"
#include "support/Clocks.h"
#include "support/Jpeg.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;

namespace {

using loopback::Asking;
using loopback::FreePortInRange;
using loopback::PortHolder;
using loopback::Viewer;

const QString TestCamera = QStringLiteral("Test Pattern Camera");
const QString StartingText = QStringLiteral("Starting the camera...");
const QString OkText = QStringLiteral("OK.");
const QString CameraFailedText = QStringLiteral("Cannot start the camera.");
const QString NetworkFailedText = QStringLiteral("Network error. Cannot start server.");
const QString LostText = QStringLiteral("Camera lost. Waiting for it.");
const QString NoPictureText = QStringLiteral("The camera gave no picture. Waiting for it.");
constexpr size_t HeadSize = 83;

// The capture layer's clocks for the cases that wait for a loss and a return: a stall after 1 s,
// a lost camera looked for every 300 ms.
platform::dshow::CaptureClocks ShortCaptureClocks() {
    platform::dshow::CaptureClocks clocks;
    clocks.stallFloor = 1000ms;
    clocks.retryPause = 300ms;
    return clocks;
}

// Brings the test camera back at the end of a case that takes it away.
struct CameraBack {
    ~CameraBack() { platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), true); }
};

// Lets the test camera go on at the end of a case that freezes it.
struct CameraThawed {
    ~CameraThawed() {
        platform::dshow::SetSyntheticDeviceFrozen(TestCamera.toStdU16String(), false);
    }
};

// Throws from its event handler, as a failing window handler would.
class Thrower : public QObject {
public:
    bool unknown = false;
    bool event(QEvent* event) override {
        if (event->type() != QEvent::User) {
            return QObject::event(event);
        }
        if (unknown) {
            throw 42;
        }
        throw std::runtime_error("Unable to write to ./orvelle.cfg");
    }
};

// The contrast of the most distinct pixel of picture, laid over background, against background.
double StrongestContrast(const QImage& picture, const QColor& background) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    double strongest = 1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const double alpha = pixel.alphaF();
            const QColor over = QColor::fromRgbF(
                static_cast<float>(alpha * pixel.redF() + (1 - alpha) * background.redF()),
                static_cast<float>(alpha * pixel.greenF() + (1 - alpha) * background.greenF()),
                static_cast<float>(alpha * pixel.blueF() + (1 - alpha) * background.blueF()));
            strongest = std::max(strongest, ContrastRatio(over, background));
        }
    }
    return strongest;
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousDir;
    std::unique_ptr<TForm1> m_form;

    // A window in the idle state, shown, with the synthetic camera chosen and a free port; its
    // sessions run on clocks.
    TForm1& OpenWindow(const platform::dshow::CaptureClocks& clocks = {}) {
        m_form = std::make_unique<TForm1>(nullptr, clocks);
        m_form->show();
        const int camera = m_form->VideoDevices->findText(TestCamera);
        if (camera >= 0) {
            m_form->VideoDevices->setCurrentIndex(camera);
        }
        m_form->Rate->setPosition(30);
        m_form->Port->setPosition(FreePortInRange());
        return *m_form;
    }

    uint16_t PortOf(TForm1& form) { return static_cast<uint16_t>(form.Port->position()); }

    void CheckIdle(TForm1& form) {
        QVERIFY(ActiveVideoIn == nullptr);
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Start"));
        QVERIFY(!form.VideoButton->isEnabled());
        QCOMPARE(form.Status->text(), QString());
    }

    // The first part that satisfies accept, within a generous bound.
    template <typename Accept> bool FrameArrives(Viewer& viewer, Accept accept) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto jpeg = viewer.ReadPart(10000);
            if (!jpeg) {
                return false;
            }
            const auto info = InspectJpeg(*jpeg);
            if (!info) {
                return false;
            }
            if (accept(*info)) {
                return true;
            }
        }
        return false;
    }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
    }

    void cleanup() {
        m_form.reset();
        QVERIFY(ActiveVideoIn == nullptr);
        QDir::setCurrent(m_previousDir);
        m_dir.reset();
    }

    void noCameraIsSaidInTheList() {
        qunsetenv("ORVELLE_TEST_CAMERA");
        m_form = std::make_unique<TForm1>();
        qputenv("ORVELLE_TEST_CAMERA", "1");
        TForm1& form = *m_form;
        form.show();
        if (form.VideoDevices->count() > 0) {
            QSKIP("this machine offers a camera of its own");
        }
        QCOMPARE(form.VideoDevices->placeholderText(), QStringLiteral("No camera found"));
        QCOMPARE(form.VideoDevices->currentIndex(), -1);
        QVERIFY(!form.StartButton->isEnabled());
        CheckIdle(form);
    }

    // Every number of the range shows whole in its 34-pixel box: none scrolls a digit away.
    void numbersFitTheirBoxes() {
        TForm1& form = OpenWindow();
        struct Case {
            QLineEdit* edit;
            const char* text;
        };
        const Case cases[] = {{form.Edit1, "31999"}, {form.Edit1, "32000"}, {form.Edit1, "88888"},
                              {form.Edit1, "0"},     {form.Edit2, "30"},    {form.Edit2, "5"}};
        for (const Case& c : cases) {
            QCOMPARE(c.edit->width(), 34);
            const QString text = QString::fromLatin1(c.text);
            c.edit->setText(text);
            // Once the cursor reaches the end, a text too wide for the box scrolls its start away.
            c.edit->setCursorPosition(0);
            const QImage start = c.edit->grab().toImage();
            c.edit->setCursorPosition(static_cast<int>(text.size()));
            QVERIFY2(c.edit->grab().toImage() == start, c.text);
        }
    }

    // The status red and the logo's words read on a light and on a dark window colour alike.
    void statusAndLogoReadOnLightAndDarkPalettes() {
        const QPalette before = QApplication::palette();
        const std::vector<QPalette> palettes = LightAndDarkPalettes();
        QVERIFY(!palettes.empty());
        for (const QPalette& palette : palettes) {
            // As the desktop sets it, before the program starts.
            QApplication::setPalette(palette);
            TForm1& form = OpenWindow();
            form.Status->setText(CameraFailedText);
            const QColor window = palette.color(QPalette::Window);
            QCOMPARE(form.palette().color(QPalette::Window), window);

            const QColor red = form.Status->palette().color(QPalette::WindowText);
            QVERIFY2(red.red() > 2 * red.green() && red.red() > 2 * red.blue(),
                     qPrintable(red.name()));
            QVERIFY2(ContrastRatio(red, window) >= 4.5, qPrintable(red.name()));
            const QImage status = form.Status->grab().toImage();
            // Drawn in that colour; smoothing the glyphs' edges costs a little of the contrast.
            QVERIFY(StrongestContrast(status, window) >= 4.0);

            // The words lie right of the lens.
            const QImage logo = form.Image1->picture(1).toImage();
            const QImage words =
                logo.copy(logo.width() * 2 / 5, 0, logo.width() * 3 / 5, logo.height());
            QVERIFY2(StrongestContrast(words, window) >= 4.5, qPrintable(window.name()));
        }
        QApplication::setPalette(before);
    }

    // Every tick under the quality slider stands out from the box behind it, by the contrast
    // graphics need (3:1), on a light and on a dark palette.
    void qualityTicksReadOnLightAndDarkPalettes() {
        const QPalette before = QApplication::palette();
        const std::vector<QPalette> palettes = LightAndDarkPalettes();
        QVERIFY(!palettes.empty());
        for (const QPalette& palette : palettes) {
            QApplication::setPalette(palette);
            TForm1& form = OpenWindow();
            const QSlider* slider = form.Quality;
            // As the window shows it, over the group box; the ticks lie in the bottom quarter.
            const QImage shown = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const QPoint at = slider->mapTo(&form, QPoint(0, slider->height() * 3 / 4));
            const QImage strip =
                shown.copy(QRect(at, QSize(slider->width(), slider->height() / 4)));

            QHash<QRgb, int> counts;
            for (int y = 0; y < strip.height(); ++y) {
                for (int x = 0; x < strip.width(); ++x) {
                    ++counts[strip.pixel(x, y)];
                }
            }
            QRgb background = 0;
            for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
                if (it.value() > counts.value(background)) {
                    background = it.key();
                }
            }
            int readable = 0;
            for (int x = 0; x < strip.width(); ++x) {
                for (int y = 0; y < strip.height(); ++y) {
                    if (ContrastRatio(QColor(strip.pixel(x, y)), QColor(background)) >= 3) {
                        ++readable;
                        break;
                    }
                }
            }
            const int ticks = slider->maximum() / slider->tickInterval() + 1;
            QVERIFY2(readable >= ticks, qPrintable(QStringLiteral("%1 of %2 ticks read on %3")
                                                       .arg(readable)
                                                       .arg(ticks)
                                                       .arg(QColor(background).name())));
        }
        QApplication::setPalette(before);
    }

    // At 2x the support icon is drawn with twice the pixels, not a 32-pixel picture blown up.
    void supportIconIsSharpAtTwiceTheScale() {
        TForm1& form = OpenWindow();
        const QImage sharp = form.MailTo->picture(2).toImage();
        QCOMPARE(sharp.size(), QSize(64, 64));
        const QImage blown = form.MailTo->picture(1).toImage().scaled(64, 64, Qt::IgnoreAspectRatio,
                                                                      Qt::SmoothTransformation);
        QVERIFY(sharp.convertToFormat(QImage::Format_ARGB32) !=
                blown.convertToFormat(QImage::Format_ARGB32));
    }

    void windowMatchesItsForm() {
        TForm1& form = OpenWindow();
        QCOMPARE(form.objectName(), QStringLiteral("Form1"));
        QCOMPARE(Form1, &form);
        QCOMPARE(form.windowTitle(), QStringLiteral("Kestrin - Orvelle"));
        QCOMPARE(form.size(), QSize(274, 319));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(form.font().pixelSize(), 11);

        struct Place {
            const char* name;
            const char* parent;
            QRect geometry;
            QString text;
        };
        const Place places[] = {
            {"Panel1", "Form1", {8, 8, 258, 303}, {}},
            {"Label3", "Panel1", {24, 20, 36, 13}, "Device:"},
            {"VideoDevices", "Panel1", {65, 17, 170, 21}, {}},
            {"Label4", "Panel1", {24, 46, 38, 13}, "Format:"},
            {"Format", "Panel1", {65, 43, 80, 21}, {}},
            {"Label5", "Panel1", {155, 46, 27, 13}, "Rate:"},
            {"Edit2", "Panel1", {183, 43, 34, 21}, {}},
            {"Rate", "Panel1", {217, 43, 16, 21}, {}},
            {"Label1", "Panel1", {24, 71, 32, 13}, "http://"},
            {"Host", "Panel1", {65, 69, 113, 21}, {}},
            {"Label2", "Panel1", {179, 71, 4, 13}, ":"},
            {"Edit1", "Panel1", {183, 69, 34, 21}, {}},
            {"Port", "Panel1", {217, 69, 16, 21}, {}},
            {"GroupBox1", "Panel1", {24, 96, 209, 124}, " Compression: "},
            {"Label6", "GroupBox1", {87, 21, 34, 13}, "Quality"},
            {"Quality", "GroupBox1", {29, 40, 150, 16}, {}},
            {"Gray", "GroupBox1", {36, 73, 45, 17}, "&Gray"},
            {"Smooting", "GroupBox1", {36, 90, 62, 17}, "S&mooting"},
            {"Image1", "GroupBox1", {101, 72, 93, 39}, {}},
            {"StartButton", "Panel1", {24, 226, 68, 25}, "&Start"},
            {"TestButton", "Panel1", {94, 226, 68, 25}, "&Test"},
            {"VideoButton", "Panel1", {165, 226, 68, 25}, "&Video"},
            {"MailTo", "Panel1", {112, 256, 32, 32}, {}},
            {"Status", "Panel1", {0, 290, 258, 13}, ""},
        };
        for (const Place& place : places) {
            auto* widget = form.findChild<QWidget*>(QString::fromLatin1(place.name));
            QVERIFY2(widget, place.name);
            QCOMPARE(widget->parentWidget()->objectName(), QString::fromLatin1(place.parent));
            if (qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget)) {
                // Texts may widen their place where the machine's font is wider than the design's.
                QCOMPARE(widget->pos(), place.geometry.topLeft());
                QCOMPARE(widget->height(), place.geometry.height());
                QVERIFY(widget->width() >= place.geometry.width());
                QVERIFY(widget->width() >= widget->sizeHint().width());
            } else {
                QCOMPARE(widget->geometry(), place.geometry);
            }
            if (auto* label = qobject_cast<QLabel*>(widget); label && !place.text.isNull()) {
                QCOMPARE(label->text(), place.text);
            } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                QCOMPARE(button->text(), place.text);
            } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
                QCOMPARE(group->title(), place.text);
            }
        }

        QCOMPARE(form.Format->count(), 14);
        QCOMPARE(form.Format->itemText(11), QStringLiteral("1600x1190"));
        QCOMPARE(form.Format->itemText(13), QStringLiteral("1920x1080"));
        QCOMPARE(form.Rate->maximum(), 30);
        QCOMPARE(form.Port->maximum(), 32000);
        QCOMPARE(form.Quality->maximum(), 100);
        QCOMPARE(form.Quality->tickInterval(), 10);
        QVERIFY(form.StartButton->isDefault());
        QCOMPARE(form.MailTo->toolTip(), QStringLiteral("Support"));
        QVERIFY(form.Image1->toolTip().startsWith(QStringLiteral("http")));
        QCOMPARE(form.Image1->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(form.MailTo->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!form.Image1->picture().isNull());
        QCOMPARE(form.MailTo->picture().deviceIndependentSize(), QSizeF(32, 32));

        // Tab order: the focus chain visits the controls in the form's order.
        const QWidget* expected[] = {form.VideoDevices, form.Format,     form.Edit2,
                                     form.Host,         form.Edit1,      form.Quality,
                                     form.Gray,         form.Smooting,   form.StartButton,
                                     form.TestButton,   form.VideoButton};
        QWidget* at = form.VideoDevices;
        for (size_t i = 1; i < std::size(expected); ++i) {
            do {
                at = at->nextInFocusChain();
            } while (!(at->focusPolicy() & Qt::TabFocus) && at != form.VideoDevices);
            QVERIFY2(at == expected[i], qPrintable(at->objectName()));
        }
    }

    // The form's items and the sizes the camera is asked for are two lists: they must agree.
    void formatItemsNameTheSizesOfTheirIndex() {
        TForm1& form = OpenWindow();
        QCOMPARE(form.Format->count(), ResolutionCount);
        for (int i = 0; i < ResolutionCount; ++i) {
            const Resolution size = ResolutionFor(i);
            QCOMPARE(form.Format->itemText(i),
                     QStringLiteral("%1x%2").arg(size.width).arg(size.height));
        }
    }

    void idleAfterCreation() {
        TForm1& form = OpenWindow();
        CheckIdle(form);
        QVERIFY(form.VideoDevices->findText(TestCamera) >= 0);
        QVERIFY(form.StartButton->isEnabled());
        QCOMPARE(form.Quality->toolTip(), QStringLiteral("75%"));
        QVERIFY(!form.Gray->isChecked());
        QVERIFY(!form.Smooting->isChecked());
    }

    void startRunsAndStopReturnsToIdle() {
        TForm1& form = OpenWindow();
        const uint16_t port = PortOf(form);
        form.Format->setCurrentIndex(2);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        QVERIFY(form.VideoButton->isEnabled());
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QVERIFY(ActiveVideoIn != nullptr);
        QCOMPARE(CurrentSettings.port, int32_t(port));
        QCOMPARE(CurrentSettings.formatIndex, 2);
        QCOMPARE(CurrentSettings.rate, 30);

        Viewer viewer = Asking(port);
        QVERIFY(viewer.Connected());
        QCOMPARE(viewer.Read(HeadSize, 10000).value_or(""),
                 std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             "boundary=--myboundary\r\n\r\n"));
        for (int frame = 0; frame < 3; ++frame) {
            const auto jpeg = viewer.ReadPart(10000);
            QVERIFY(jpeg);
            const auto info = InspectJpeg(*jpeg);
            QVERIFY(info);
            QCOMPARE(info->width, 320);
            QCOMPARE(info->height, 240);
            QCOMPARE(info->components, 3);
            QCOMPARE(info->firstQuantizer, ExpectedFirstQuantizer(75));
        }

        form.StartButton->click();
        CheckIdle(form);
        QVERIFY(viewer.ReadToEnd(10000));
        QVERIFY(loopback::Refused(port));
    }

    // A camera that cannot deliver the size asked for: the status line keeps its text, and its
    // tooltip says what the camera offers.
    void refusedStartSaysWhyInTheTooltip() {
        platform::dshow::SyntheticDevice wide;
        wide.name = u"Wide Camera";
        wide.sizes = {{1280, 800}};
        platform::dshow::RegisterSyntheticDevice(wide);
        struct Unregister {
            ~Unregister() { platform::dshow::ClearSyntheticDevices(); }
        } unregister;
        TForm1& form = OpenWindow();
        form.VideoDevices->setCurrentIndex(
            form.VideoDevices->findText(QStringLiteral("Wide Camera")));
        form.Format->setCurrentIndex(2);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), CameraFailedText);
        QVERIFY2(form.Status->toolTip().contains(QStringLiteral("1280x800")),
                 qPrintable(form.Status->toolTip()));
        QVERIFY(form.Status->toolTip().contains(QStringLiteral("320x240")));
        QCOMPARE(form.LastFailure(), TForm1::StartFailure::CameraRefused);
        form.StartButton->click();
        CheckIdle(form);
        QVERIFY(form.Status->toolTip().isEmpty());
    }

    void takenPortFailsUntilTheNextPress() {
        PortHolder holder;
        QVERIFY(holder.port() != 0);
        TForm1& form = OpenWindow();
        form.Port->setPosition(holder.port());
        form.StartButton->click();
        QCOMPARE(form.Status->text(), NetworkFailedText);
        QCOMPARE(form.Status->toolTip(),
                 QStringLiteral("cannot listen on port %1 of every address: Address already in "
                                "use (another program, or another Orvelle, serves there)")
                     .arg(holder.port()));
        QCOMPARE(form.LastFailure(), TForm1::StartFailure::Network);
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QVERIFY(!form.VideoButton->isEnabled());
        QVERIFY(ActiveVideoIn != nullptr);

        form.StartButton->click();
        CheckIdle(form);
    }

    void unknownDeviceServesTheHeadOnly() {
        TForm1& form = OpenWindow();
        const uint16_t port = PortOf(form);
        form.VideoDevices->addItem(QStringLiteral("No Such Camera"));
        form.VideoDevices->setCurrentIndex(form.VideoDevices->count() - 1);
        form.StartButton->click();
        QCOMPARE(form.Status->text(), CameraFailedText);
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QVERIFY(!form.VideoButton->isEnabled());

        Viewer viewer = Asking(port);
        QVERIFY(viewer.Connected());
        QVERIFY(viewer.Read(HeadSize, 10000));
        // No capture pipeline runs, so no frame can come; and none comes for many frame times.
        QCOMPARE(platform::dshow::LivePipelines(), 0);
        QVERIFY(viewer.Quiet(500));

        form.StartButton->click();
        CheckIdle(form);
        QVERIFY(viewer.ReadToEnd(10000));
        QVERIFY(loopback::Refused(port));
    }

    void noDeviceDisablesStartUntilOneIsChosen() {
        // A saved device beyond the list: no device is chosen at creation.
        QFile file(QStringLiteral("orvelle.cfg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Init]\r\nCamera=40\r\n");
        file.close();
        m_form = std::make_unique<TForm1>();
        TForm1& form = *m_form;
        form.show();
        QCOMPARE(form.VideoDevices->currentIndex(), -1);
        QVERIFY(!form.StartButton->isEnabled());
        QCOMPARE(form.VideoDevices->placeholderText(), QStringLiteral("Choose a camera"));

        // A choice made by code raises no event; the user's choice does.
        form.VideoDevices->setCurrentIndex(0);
        QVERIFY(!form.StartButton->isEnabled());
        form.VideoDevices->setCurrentIndex(-1);
        form.VideoDevices->setFocus();
        QTest::keyClick(form.VideoDevices, Qt::Key_Down);
        QVERIFY(form.VideoDevices->currentIndex() >= 0);
        QVERIFY(form.StartButton->isEnabled());
        CheckIdle(form);
    }

    void liveOptionsApplyFromTheNextFrame() {
        TForm1& form = OpenWindow();
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        Viewer viewer = Asking(PortOf(form));
        QVERIFY(viewer.Read(HeadSize, 10000));
        QVERIFY(FrameArrives(viewer, [](const JpegInfo& info) {
            return info.components == 3 && info.firstQuantizer == ExpectedFirstQuantizer(75);
        }));

        form.Quality->setValue(40);
        QCOMPARE(form.Quality->toolTip(), QStringLiteral("40%"));
        QVERIFY(FrameArrives(viewer, [](const JpegInfo& info) {
            return info.firstQuantizer == ExpectedFirstQuantizer(40);
        }));

        QTest::mouseClick(form.Gray, Qt::LeftButton);
        QVERIFY(form.Gray->isChecked());
        QVERIFY(FrameArrives(viewer, [](const JpegInfo& info) {
            return info.components == 1 && info.firstQuantizer == ExpectedFirstQuantizer(40);
        }));
        // Once gray, every later frame stays gray.
        for (int frame = 0; frame < 3; ++frame) {
            const auto info = InspectJpeg(viewer.ReadPart(10000).value_or(""));
            QVERIFY(info);
            QCOMPARE(info->components, 1);
        }

        form.Gray->setChecked(false); // code changes raise the handler too
        QCOMPARE(LoadOption(CurrentSettings.gray), 0);
        form.Smooting->setChecked(true);
        QCOMPARE(LoadOption(CurrentSettings.smoothing), 1);
        QVERIFY(FrameArrives(viewer, [](const JpegInfo& info) { return info.components == 3; }));
    }

    void sliderIsClampedAndIdleChangesOnlyTheTooltip() {
        TForm1& form = OpenWindow();
        form.Quality->setValue(250);
        QCOMPARE(form.Quality->value(), 100);
        QCOMPARE(form.Quality->toolTip(), QStringLiteral("100%"));
        form.Quality->setValue(-5);
        QCOMPARE(form.Quality->toolTip(), QStringLiteral("0%"));
        form.Quality->setValue(60);
        QCOMPARE(form.Quality->toolTip(), QStringLiteral("60%"));
        CheckIdle(form);

        // A start takes the controls' values, whatever the record held before.
        StoreOption(CurrentSettings.quality, 5);
        form.StartButton->click();
        QCOMPARE(CurrentSettings.quality, 60);
        form.StartButton->click();
    }

    // The test camera goes away without a word, as a PipeWire camera whose publisher ended: the
    // status line says so, viewers stay connected (and can still join), and once the camera is
    // listed again the stream goes on and the status is "OK." again.
    void lostCameraShowsAndItsReturnSaysOkAgain() {
        const CameraBack back;
        TForm1& form = OpenWindow(ShortCaptureClocks());
        const uint16_t port = PortOf(form);
        form.Format->setCurrentIndex(2);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        Viewer before = Asking(port);
        QVERIFY(before.Read(HeadSize, 10000));
        QVERIFY(before.ReadPart(10000));

        platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), false);
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), LostText, 20000);
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QVERIFY(form.VideoButton->isEnabled());
        Viewer during = Asking(port);
        QVERIFY(during.Read(HeadSize, 10000));
        QVERIFY(during.Quiet(500));

        platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), true);
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 20000);
        // The viewer that joined while the camera was gone gets frames of the camera back.
        QVERIFY(FrameArrives(during, [](const JpegInfo& info) { return info.width == 320; }));
        QVERIFY(FrameArrives(before, [](const JpegInfo& info) { return info.width == 320; }));
        form.StartButton->click();
        CheckIdle(form);
        QVERIFY(before.ReadToEnd(10000));
    }

    // A camera that hangs for a while and goes on: at most one "lost" and then one "OK.", and
    // frames again at once. The capture clocks run four times as fast as the product's, and so
    // do the freezes (1, 3, 10 and 30 s at the product's pace).
    void frozenCameraIsOneLossAndOneReturn_data() {
        QTest::addColumn<int>("freezeMs");
        QTest::newRow("1 s") << 250;
        QTest::newRow("3 s") << 750;
        QTest::newRow("10 s") << 2500;
        QTest::newRow("30 s") << 7500;
    }

    void frozenCameraIsOneLossAndOneReturn() {
        QFETCH(int, freezeMs);
        const platform::dshow::CaptureClocks product;
        platform::dshow::CaptureClocks clocks;
        clocks.firstFrame = product.firstFrame / 4;
        clocks.retryPause = product.retryPause / 4;
        clocks.stallFloor = product.stallFloor / 4;
        clocks.stallKept = product.stallKept / 4;
        const CameraThawed thaw;
        TForm1& form = OpenWindow(clocks);
        form.Format->setCurrentIndex(2);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        Viewer viewer = Asking(PortOf(form));
        QVERIFY(viewer.Read(HeadSize, 10000));
        QVERIFY(viewer.ReadPart(10000));
        QStringList told;
        connect(&form, &TForm1::StatusChanged,
                [&](const QString& text, const QString& why) { told << text + " / " + why; });

        platform::dshow::SetSyntheticDeviceFrozen(TestCamera.toStdU16String(), true);
        QTest::qWait(freezeMs);
        // What was sent before the freeze is no frame of the resume.
        while (viewer.ReadPart(50)) {
        }
        const auto resumed = std::chrono::steady_clock::now();
        platform::dshow::SetSyntheticDeviceFrozen(TestCamera.toStdU16String(), false);
        bool frame = false;
        QTRY_VERIFY_WITH_TIMEOUT((frame = frame || viewer.ReadPart(1).has_value()), 10000);
        const auto toFrames = std::chrono::steady_clock::now() - resumed;
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        // A second loss is a second stall: frames go on for two of its spans without one told.
        QTest::qWait(int(2 * clocks.stallFloor.count()));
        std::printf("frozen %d ms: frames again %.2f s after the resume; told: %s\n", freezeMs,
                    std::chrono::duration<double>(toFrames).count(),
                    qPrintable(told.join(QStringLiteral("; "))));
        QVERIFY2(told.isEmpty() || (told.size() == 2 && told.front().startsWith(LostText) &&
                                    told.back() == OkText + " / "),
                 qPrintable(told.join('\n')));
        QVERIFY(toFrames < 5s);
        form.StartButton->click();
        CheckIdle(form);
    }

    // A camera that opens but never gives a first frame was not lost: the status line says it
    // gave no picture, and why, while it is tried again (a failure that waiting cannot mend
    // would end --start); once frames come it says "OK.", and the stream has them.
    void cameraWithoutAFirstFrameSaysNoPictureUntilFramesCome() {
        platform::dshow::CaptureClocks clocks = ShortCaptureClocks();
        clocks.firstFrame = 1000ms;
        const CameraThawed thaw;
        TForm1& form = OpenWindow(clocks);
        QStringList told; // each line the program also writes to its standard error
        connect(&form, &TForm1::StatusChanged,
                [&](const QString& text, const QString& why) { told << text + " / " + why; });

        platform::dshow::SetSyntheticDeviceFrozen(TestCamera.toStdU16String(), true);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), NoPictureText, 20000);
        const QString why = form.Status->toolTip();
        QVERIFY2(why.contains(QStringLiteral("no frame came from ") + TestCamera), qPrintable(why));
        QVERIFY(form.LastFailure() == TForm1::StartFailure::None);
        // Two tries to take it up again given up, still frozen: a third has begun.
        const int made = platform::dshow::PipelinesMade();
        QTRY_VERIFY_WITH_TIMEOUT(platform::dshow::PipelinesMade() >= made + 3, 20000);
        QCOMPARE(form.Status->text(), NoPictureText);
        QVERIFY(!form.VideoButton->isEnabled());

        platform::dshow::SetSyntheticDeviceFrozen(TestCamera.toStdU16String(), false);
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 20000);
        QVERIFY(form.VideoButton->isEnabled());
        // On a slow machine the start may be over before its "Starting" shows.
        told.removeAll(StartingText + " / ");
        const QStringList expected{NoPictureText + " / " + why, OkText + " / "};
        QCOMPARE(told, expected);
        Viewer viewer = Asking(PortOf(form));
        QVERIFY(viewer.Read(HeadSize, 10000));
        QVERIFY(viewer.ReadPart(10000));
        form.StartButton->click();
        CheckIdle(form);
    }

    // Stop works while the camera is lost, and leaves nothing running.
    void stopWhileTheCameraIsLost() {
        const CameraBack back;
        TForm1& form = OpenWindow(ShortCaptureClocks());
        const uint16_t port = PortOf(form);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), false);
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), LostText, 20000);
        form.StartButton->click();
        CheckIdle(form);
        QVERIFY(loopback::Refused(port));
    }

    void closingWhileRunningStopsTheSession() {
        TForm1& form = OpenWindow();
        const uint16_t port = PortOf(form);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        Viewer viewer = Asking(port);
        QVERIFY(viewer.Read(HeadSize, 10000));

        QVERIFY(form.close());
        QVERIFY(ActiveVideoIn == nullptr);
        QVERIFY(!form.isVisible());
        QVERIFY(viewer.ReadToEnd(10000));
        QVERIFY(loopback::Refused(port));
    }

    void enterPressesStartAndEscapeKeepsTheWindow() {
        TForm1& form = OpenWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.Format->setFocus();
        QTest::keyClick(form.Format, Qt::Key_Escape);
        QVERIFY(form.isVisible());

        QTest::keyClick(form.Format, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        QTest::keyClick(form.Edit1, Qt::Key_Enter);
        CheckIdle(form);
    }

    void upDownTakesTypedNumbersWithinItsRange() {
        TForm1& form = OpenWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        struct Case {
            const char* typed;
            int position;
            const char* shown;
        };
        const Case cases[] = {{"9000", 9000, "9000"}, {"99999", 32000, "32000"},
                              {"", 32000, "32000"},   {"-7", 0, "0"},
                              {"0", 0, "0"},          {"8088", 8088, "8088"}};
        for (const Case& c : cases) {
            form.Edit1->setFocus();
            form.Edit1->selectAll();
            QTest::keyClick(form.Edit1, Qt::Key_Backspace);
            QTest::keyClicks(form.Edit1, QString::fromLatin1(c.typed));
            QCOMPARE(form.Port->position(), c.position);
            form.Edit2->setFocus(); // leaving the box shows the position
            QCOMPARE(form.Edit1->text(), QString::fromLatin1(c.shown));
        }
        form.Edit2->setFocus();
        QTest::keyClick(form.Edit2, Qt::Key_Up);
        QCOMPARE(form.Rate->position(), 30); // already at the top
        QTest::keyClick(form.Edit2, Qt::Key_Down);
        QCOMPARE(form.Rate->position(), 29);
        QCOMPARE(form.Edit2->text(), QStringLiteral("29"));
    }

    void videoOpensThePropertyPagesOwnedByTheWindow() {
        TForm1& form = OpenWindow();
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        QWidget* owner = nullptr;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (QWidget* dialog = QApplication::activeModalWidget(); dialog && dialog != &form) {
                owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
                dialog->close();
            }
        });
        poll.start(50);
        form.VideoButton->click(); // returns once the pages are closed
        poll.stop();
        QVERIFY(owner == &form);
        QVERIFY(ActiveVideoIn != nullptr);
    }

    // What may end a session while its Video dialog runs in a loop of its own: the program's
    // stop signals, the window's close, a camera that goes. The session lives until the dialog
    // has returned, and a session that ends closes the dialog first.
    void sessionEndsCleanlyWhileTheVideoDialogIsOpen_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("ends"); // the session ends with it
        QTest::newRow("SIGTERM") << "SIGTERM" << true;
        QTest::newRow("SIGINT") << "SIGINT" << true;
        QTest::newRow("window closed") << "close" << true;
        QTest::newRow("camera lost") << "lost" << false;
    }

    void sessionEndsCleanlyWhileTheVideoDialogIsOpen() {
        QFETCH(QString, event);
        QFETCH(bool, ends);
        const CameraBack back;
        TForm1& form = OpenWindow(ShortCaptureClocks());
        static_cast<TApplication*>(qApp)->CloseOnSignals(&form);
        const uint16_t port = PortOf(form);
        form.StartButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        Viewer viewer = Asking(port);
        QVERIFY(viewer.Read(HeadSize, 10000));

        bool done = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (done || dialog == nullptr || dialog == &form) {
                return;
            }
            if (event == QLatin1String("lost")) {
                // The dialog stays open while the camera goes; closed once the loss is shown.
                platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), false);
                if (form.Status->text() == LostText) {
                    done = true;
                    dialog->close();
                }
                return;
            }
            done = true;
            if (event == QLatin1String("close")) {
                form.close();
            } else {
                std::raise(event == QLatin1String("SIGTERM") ? SIGTERM : SIGINT);
            }
        });
        poll.start(50);
        form.VideoButton->click(); // returns once the dialog is gone
        QTRY_VERIFY_WITH_TIMEOUT(done && QApplication::activeModalWidget() == nullptr, 20000);
        poll.stop();
        // The signal's handler ended every loop, and so would end the next ones at once: a loop
        // of the application's own, ended without closing windows, clears that.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();

        if (ends) {
            QVERIFY(ActiveVideoIn == nullptr);
            QVERIFY(!form.isVisible());
            QVERIFY(viewer.ReadToEnd(10000));
            QVERIFY(loopback::Refused(port));
        } else {
            QVERIFY(ActiveVideoIn != nullptr);
            QCOMPARE(form.Status->text(), LostText);
            platform::dshow::SetSyntheticDevicePresent(TestCamera.toStdU16String(), true);
            QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 20000);
            form.StartButton->click();
            CheckIdle(form);
        }
    }

    void aFailedSaveIsShownAndTheCameraKeepsRunning() {
        // A folder in the file's place makes every write of the settings fail.
        QVERIFY(QDir().mkdir(QStringLiteral("orvelle.cfg")));
        TForm1& form = OpenWindow();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QString shown;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
            }
        });
        poll.start(50);
        QTest::mouseClick(form.StartButton, Qt::LeftButton);
        // Saved at the first "OK.", which may come after the press has returned.
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("Unable to write to ./orvelle.cfg"), 10000);
        poll.stop();
        QVERIFY(form.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(form.Status->text(), OkText, 10000);
        QVERIFY(form.VideoButton->isEnabled());
        QCOMPARE(form.StartButton->text(), QStringLiteral("&Stop"));
        Viewer viewer = Asking(PortOf(form));
        QVERIFY(viewer.Read(HeadSize, 10000));
        QVERIFY(viewer.ReadPart(10000));

        QTest::mouseClick(form.StartButton, Qt::LeftButton);
        CheckIdle(form);
    }

    void errorsEscapingAHandlerAreShownAndTheProgramGoesOn() {
        struct Case {
            bool unknown;
            QString text;
        };
        const Case cases[] = {{false, QStringLiteral("Unable to write to ./orvelle.cfg")},
                              {true, QString()}};
        for (const Case& c : cases) {
            Thrower thrower;
            thrower.unknown = c.unknown;
            QString shown = QStringLiteral("<no box>");
            QTimer::singleShot(0, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    shown = box->text();
                    QCOMPARE(box->icon(), QMessageBox::Critical);
                    box->accept();
                }
            });
            QEvent event(QEvent::User);
            QCoreApplication::sendEvent(&thrower, &event);
            QCOMPARE(shown, c.text);
        }
    }
};

int main(int argc, char** argv) {
    qputenv("ORVELLE_TEST_CAMERA", "1");
    TApplication application(argc, argv);
    // Qt scales images on its thread pool; pooled threads hand work to each other through Qt's
    // own locks, which ThreadSanitizer cannot see. One pooled thread keeps that out of its reports.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MainTest.moc"
