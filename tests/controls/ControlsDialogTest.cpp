// SPDX-License-Identifier: MIT
// Tests of the controls dialog on the real widgets, over a small control set kept in memory.
#include "platform/controls/ControlsDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/controls/Controls.h"

namespace platform {
namespace {

enum : uint32_t { Brightness = 1, Sharpness, AutoExposure, Exposure, PowerLine, Gain };

// A device's controls in memory. Like a real camera it rounds to the step and clamps to the range,
// refuses manual exposure while automatic exposure is on, and can refuse chosen controls or vanish.
class MemoryControls : public ControlSet {
public:
    MemoryControls() {
        Add({Brightness, "Brightness", Control::Kind::Integer, -64, 64, 1, 0}, 5);
        Add({Sharpness, "Sharpness", Control::Kind::Integer, 0, 100, 10, 50}, 20);
        Add({AutoExposure, "Auto Exposure", Control::Kind::Boolean, 0, 1, 1, 1}, 0);
        Add({Exposure, "Exposure", Control::Kind::Integer, 1, 1000, 1, 100}, 500);
        Control powerLine{PowerLine, "Power Line Frequency", Control::Kind::Menu, 0, 2, 1, 1};
        powerLine.menu = {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}};
        Add(powerLine, 2);
        Control gain{Gain, "Gain", Control::Kind::Integer, 0, 255, 1, 0};
        gain.readOnly = true;
        Add(gain, 12);
    }

    void Add(Control control, int32_t value) {
        values[control.id] = value;
        controls.push_back(std::move(control));
    }

    std::vector<Control> List() override {
        if (gone) {
            return {};
        }
        std::vector<Control> listed = controls;
        for (Control& control : listed) {
            if (control.id == Exposure) {
                control.inactive = values[AutoExposure] != 0;
            }
        }
        return listed;
    }

    bool Get(uint32_t id, int32_t& value) override {
        if (gone || !values.count(id)) {
            return false;
        }
        value = values[id];
        return true;
    }

    bool Set(uint32_t id, int32_t value) override {
        sets.emplace_back(id, value);
        const auto control = std::find_if(controls.begin(), controls.end(),
                                          [id](const Control& c) { return c.id == id; });
        if (gone || refused.count(id) || control == controls.end() || control->readOnly) {
            return false;
        }
        if (id == Exposure && values[AutoExposure] != 0) {
            return false;
        }
        const int32_t rounded = control->minimum + (value - control->minimum + control->step / 2) /
                                                       control->step * control->step;
        values[id] = std::clamp(rounded, control->minimum, control->maximum);
        return true;
    }

    std::vector<Control> controls;
    std::map<uint32_t, int32_t> values;
    std::vector<std::pair<uint32_t, int32_t>> sets;
    std::set<uint32_t> refused;
    bool gone = false;
};

// One application for the whole program, destroyed at the end so nothing of Qt's is left behind.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_app = std::make_unique<QApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[16] = "controls_tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class ControlsDialogTest : public ::testing::Test {
protected:
    void Open() {
        m_dialog.reset(CreateControlsDialog(nullptr, QStringLiteral("Camera"), m_device));
    }

    template <typename W> W* Widget(const QString& name) {
        W* widget = m_dialog->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    template <typename W> W* Editor(uint32_t id) {
        return Widget<W>(QStringLiteral("control-%1").arg(id));
    }
    QString ValueText(uint32_t id) {
        return Widget<QLabel>(QStringLiteral("value-%1").arg(id))->text();
    }
    QString Status() { return Widget<QLabel>(QStringLiteral("status"))->text(); }

    MemoryControls m_device;
    std::unique_ptr<QDialog> m_dialog;
};

TEST_F(ControlsDialogTest, ShowsEachControlWithTheDevicesValue) {
    Open();
    EXPECT_EQ(m_dialog->windowTitle(), QStringLiteral("Camera"));

    QSlider* brightness = Editor<QSlider>(Brightness);
    ASSERT_TRUE(brightness);
    EXPECT_EQ(brightness->minimum(), 0);
    EXPECT_EQ(brightness->maximum(), 128);
    EXPECT_EQ(brightness->value(), 69); // 5 is 69 steps above -64
    EXPECT_EQ(ValueText(Brightness), QStringLiteral("5"));

    QSlider* sharpness = Editor<QSlider>(Sharpness);
    ASSERT_TRUE(sharpness);
    EXPECT_EQ(sharpness->maximum(), 10); // 0..100 in steps of 10
    EXPECT_EQ(sharpness->value(), 2);
    EXPECT_EQ(ValueText(Sharpness), QStringLiteral("20"));

    QCheckBox* autoExposure = Editor<QCheckBox>(AutoExposure);
    ASSERT_TRUE(autoExposure);
    EXPECT_FALSE(autoExposure->isChecked());

    QComboBox* powerLine = Editor<QComboBox>(PowerLine);
    ASSERT_TRUE(powerLine);
    ASSERT_EQ(powerLine->count(), 3);
    EXPECT_EQ(powerLine->itemText(1), QStringLiteral("50 Hz"));
    EXPECT_EQ(powerLine->currentText(), QStringLiteral("60 Hz"));

    QSlider* gain = Editor<QSlider>(Gain);
    ASSERT_TRUE(gain);
    EXPECT_EQ(ValueText(Gain), QStringLiteral("12"));
    EXPECT_FALSE(gain->isEnabled()); // read-only
    EXPECT_TRUE(Editor<QSlider>(Exposure)->isEnabled());

    QStringList names;
    for (QLabel* label : m_dialog->findChildren<QLabel*>()) {
        names << label->text();
    }
    for (const Control& control : m_device.controls) {
        EXPECT_TRUE(names.contains(QString::fromStdString(control.name))) << control.name;
    }
    EXPECT_TRUE(m_device.sets.empty()); // opening changes nothing
}

struct ChangeCase {
    const char* what;
    uint32_t id;
    void (*change)(QWidget*);
    int32_t expected;
};

TEST_F(ControlsDialogTest, EachChangeReachesTheDeviceAtOnce) {
    const ChangeCase cases[] = {
        {"slider by key", Brightness, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Right); }, 6},
        {"slider moved", Brightness, [](QWidget* w) { static_cast<QSlider*>(w)->setValue(0); },
         -64},
        {"slider in steps", Sharpness, [](QWidget* w) { static_cast<QSlider*>(w)->setValue(7); },
         70},
        {"check box", AutoExposure, [](QWidget* w) { static_cast<QCheckBox*>(w)->click(); }, 1},
        {"drop-down", PowerLine, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Up); }, 1},
    };
    Open();
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_device.sets.clear();
        QWidget* editor = Editor<QWidget>(c.id);
        ASSERT_TRUE(editor);
        c.change(editor);
        ASSERT_EQ(m_device.sets.size(), 1u);
        EXPECT_EQ(m_device.sets[0], std::make_pair(c.id, c.expected));
        EXPECT_EQ(m_device.values[c.id], c.expected);
        EXPECT_TRUE(Status().isEmpty());
    }
}

TEST_F(ControlsDialogTest, ADragSetsEveryPositionAndShowsWhatTheDeviceTook) {
    Open();
    m_device.controls[0].step =
        4; // the device now takes brightness in fours; the slider offers ones
    QSlider* slider = Editor<QSlider>(Brightness);
    ASSERT_TRUE(slider);
    slider->setSliderDown(true);
    slider->setValue(64 + 7);  // 7
    slider->setValue(64 + 10); // 10
    EXPECT_EQ((std::vector<std::pair<uint32_t, int32_t>>{{Brightness, 7}, {Brightness, 10}}),
              m_device.sets);
    EXPECT_EQ(ValueText(Brightness), QStringLiteral("12")); // 10 rounded up to the step
    EXPECT_EQ(slider->value(), 64 + 12);
    slider->setSliderDown(false);
    EXPECT_EQ(m_device.sets.size(), 2u); // letting go reads back, it sets nothing more
}

TEST_F(ControlsDialogTest, ARefusedChangeShowsTheDevicesValueAgain) {
    m_device.refused = {Brightness, AutoExposure, PowerLine};
    Open();

    Editor<QSlider>(Brightness)->setValue(100);
    EXPECT_EQ(Editor<QSlider>(Brightness)->value(), 69);
    EXPECT_EQ(ValueText(Brightness), QStringLiteral("5"));
    EXPECT_TRUE(Status().contains(QStringLiteral("Brightness"))) << Status().toStdString();

    Editor<QCheckBox>(AutoExposure)->click();
    EXPECT_FALSE(Editor<QCheckBox>(AutoExposure)->isChecked());

    QTest::keyClick(Editor<QComboBox>(PowerLine), Qt::Key_Up);
    EXPECT_EQ(Editor<QComboBox>(PowerLine)->currentText(), QStringLiteral("60 Hz"));
    EXPECT_TRUE(Status().contains(QStringLiteral("Power Line Frequency")));
    EXPECT_EQ(m_device.sets.size(), 3u);

    m_device.refused.clear();
    Editor<QSlider>(Brightness)->setValue(70);
    EXPECT_TRUE(Status().isEmpty()); // a later success clears the complaint
}

TEST_F(ControlsDialogTest, AnAutomaticModeGreysOutItsManualControl) {
    Open();
    QSlider* exposure = Editor<QSlider>(Exposure);
    ASSERT_TRUE(exposure);
    EXPECT_TRUE(exposure->isEnabled());
    Editor<QCheckBox>(AutoExposure)->click();
    EXPECT_FALSE(exposure->isEnabled());
    Editor<QCheckBox>(AutoExposure)->click();
    EXPECT_TRUE(exposure->isEnabled());
}

TEST_F(ControlsDialogTest, ResetRestoresEveryDefault) {
    Open();
    Editor<QSlider>(Brightness)->setValue(0);
    m_device.sets.clear();

    Widget<QPushButton>(QStringLiteral("reset"))->click();

    for (const Control& control : m_device.controls) {
        SCOPED_TRACE(control.name);
        if (control.readOnly) {
            EXPECT_EQ(m_device.values[control.id], 12);
            EXPECT_EQ(std::count_if(m_device.sets.begin(), m_device.sets.end(),
                                    [&](const auto& set) { return set.first == control.id; }),
                      0);
        } else {
            EXPECT_EQ(m_device.values[control.id], control.defaultValue);
        }
    }
    EXPECT_EQ(ValueText(Brightness), QStringLiteral("0"));
    EXPECT_EQ(ValueText(Sharpness), QStringLiteral("50"));
    EXPECT_EQ(ValueText(Exposure), QStringLiteral("100"));
    EXPECT_TRUE(Editor<QCheckBox>(AutoExposure)->isChecked());
    EXPECT_EQ(Editor<QComboBox>(PowerLine)->currentText(), QStringLiteral("50 Hz"));
    EXPECT_FALSE(Editor<QSlider>(Exposure)->isEnabled());
    EXPECT_TRUE(Status().isEmpty()) << Status().toStdString();
}

TEST_F(ControlsDialogTest, ResetNamesTheControlsThatKeptTheirValues) {
    m_device.refused = {Sharpness};
    Open();
    Widget<QPushButton>(QStringLiteral("reset"))->click();
    EXPECT_EQ(m_device.values[Brightness], 0);
    EXPECT_EQ(ValueText(Sharpness), QStringLiteral("20"));
    EXPECT_TRUE(Status().contains(QStringLiteral("Sharpness"))) << Status().toStdString();
    EXPECT_FALSE(Status().contains(QStringLiteral("Brightness")));
}

TEST_F(ControlsDialogTest, AVanishedDeviceDisablesThePageAndSaysSo) {
    Open();
    m_device.gone = true;
    Editor<QSlider>(Brightness)->setValue(10);
    Editor<QCheckBox>(AutoExposure)->click();
    Widget<QPushButton>(QStringLiteral("reset"))->click();
    for (const Control& control : m_device.controls) {
        EXPECT_FALSE(Editor<QWidget>(control.id)->isEnabled()) << control.name;
    }
    EXPECT_TRUE(Status().contains(QStringLiteral("unplugged"))) << Status().toStdString();

    // Dragging on a vanished device is no different.
    m_device.gone = false;
    m_dialog.reset();
    Open();
    m_device.gone = true;
    QSlider* slider = Editor<QSlider>(Brightness);
    slider->setSliderDown(true);
    slider->setValue(3);
    slider->setSliderDown(false);
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_TRUE(Status().contains(QStringLiteral("unplugged")));
}

TEST_F(ControlsDialogTest, ADeviceWithoutControlsSaysSo) {
    m_device.controls.clear();
    Open();
    EXPECT_FALSE(Widget<QPushButton>(QStringLiteral("reset"))->isEnabled());
    QStringList texts;
    for (QLabel* label : m_dialog->findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.join(' ').contains(QStringLiteral("no controls")));
}

TEST_F(ControlsDialogTest, ManyControlsScrollWithinTheScreen) {
    for (uint32_t id = 100; id < 160; ++id) {
        m_device.Add({id, "Extra " + std::to_string(id), Control::Kind::Integer, 0, 10, 1, 0}, 3);
    }
    Open();
    ASSERT_NE(m_dialog->findChild<QScrollArea*>(), nullptr);
    const QRect screen = m_dialog->screen()->availableGeometry();
    EXPECT_LE(m_dialog->height(), screen.height());
    EXPECT_EQ(m_dialog->findChildren<QSlider*>().size(), 4 + 60);
}

TEST_F(ControlsDialogTest, ShowRunsModalOverItsOwnerUntilClosed) {
    QWidget owner;
    owner.show();
    bool sawDialog = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        sawDialog = true;
        EXPECT_EQ(dialog->parentWidget(), &owner);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("USB Camera"));
        EXPECT_TRUE(dialog->isModal());
        dialog->findChild<QPushButton*>(QStringLiteral("close"))->click();
    });
    ShowControlsDialog(&owner, QStringLiteral("USB Camera"), m_device);
    EXPECT_TRUE(sawDialog);
    EXPECT_TRUE(owner.findChildren<QDialog*>().isEmpty()); // nothing left behind
}

// The window closing under the dialog takes the dialog with it: the call returns, and neither the
// dialog nor its loop is left behind (nor deleted twice, which ASan would catch).
TEST_F(ControlsDialogTest, ShowReturnsWhenItsOwnerGoesAway) {
    QPointer<QWidget> owner = new QWidget;
    owner->show();
    QPointer<QDialog> shown;
    QTimer::singleShot(0, [&] {
        shown = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        EXPECT_FALSE(shown.isNull());
        EXPECT_EQ(shown ? shown->parentWidget() : nullptr, owner.data());
        delete owner.data();
    });
    // A dialog that outlived its owner would run on: it is closed after a generous while, so
    // that the test fails instead of hanging.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [] {
        if (auto* left = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            left->reject();
        }
    });
    rescue.start(30000);
    ShowControlsDialog(owner, QStringLiteral("USB Camera"), m_device);
    EXPECT_TRUE(rescue.isActive());
    EXPECT_TRUE(owner.isNull());
    EXPECT_TRUE(shown.isNull());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const QWidgetList left = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](QWidget* widget) { return qobject_cast<QDialog*>(widget); }));
}

} // namespace
} // namespace platform
