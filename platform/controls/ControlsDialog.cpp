// SPDX-License-Identifier: MIT
// The controls dialog: one scrolling page of sliders, check boxes and drop-downs over a ControlSet.
#include "platform/controls/ControlsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "platform/controls/Controls.h"

namespace platform {

namespace {

const QString NotAnswering =
    QStringLiteral("The device does not answer; it may have been unplugged. Close this window and "
                   "start the camera again.");

// Slider positions count steps from the minimum, so a drag only offers values the device takes.
struct SliderScale {
    int64_t minimum = 0;
    int64_t step = 1;
    int positions = 0;

    explicit SliderScale(const Control& control) : minimum(control.minimum) {
        const int64_t range = int64_t{control.maximum} - control.minimum;
        step = std::max<int64_t>(1, control.step);
        while (range / step > INT_MAX) {
            step *= 2;
        }
        positions = static_cast<int>(std::max<int64_t>(0, range / step));
    }
    int32_t ValueAt(int position) const {
        return static_cast<int32_t>(minimum + int64_t{position} * step);
    }
    int PositionOf(int32_t value) const {
        const int64_t position = (int64_t{value} - minimum + step / 2) / step;
        return static_cast<int>(std::clamp<int64_t>(position, 0, positions));
    }
};

class ControlsDialog final : public QDialog {
public:
    ControlsDialog(QWidget* owner, const QString& title, ControlSet& controls)
        : QDialog(owner), m_controls(controls) {
        setWindowTitle(title);
        BuildLayout();
        Refresh();
    }

private:
    struct Row {
        Control control;
        QLabel* name = nullptr;
        QWidget* editor = nullptr;
        QSlider* slider = nullptr;
        QLabel* valueLabel = nullptr;
        QCheckBox* check = nullptr;
        QComboBox* combo = nullptr;
        std::unique_ptr<SliderScale> scale;
    };

    void BuildLayout() {
        auto* page = new QWidget;
        auto* form = new QFormLayout(page);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        for (Control& control : m_controls.List()) {
            AddRow(form, std::move(control));
        }
        if (m_rows.empty()) {
            form->addRow(new QLabel(QStringLiteral("This device has no controls to set.")));
        }

        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(page);

        m_status = new QLabel;
        m_status->setObjectName(QStringLiteral("status"));
        m_status->setWordWrap(true);

        auto* buttons = new QDialogButtonBox;
        QPushButton* reset = buttons->addButton(QDialogButtonBox::Reset);
        reset->setObjectName(QStringLiteral("reset"));
        reset->setAutoDefault(false);
        reset->setEnabled(!m_rows.empty());
        QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
        close->setObjectName(QStringLiteral("close"));
        close->setDefault(true); // Enter closes; it never resets by accident
        connect(reset, &QPushButton::clicked, this, [this] { Reset(); });
        connect(close, &QPushButton::clicked, this, &QDialog::reject);

        auto* outer = new QVBoxLayout(this);
        outer->addWidget(scroll, 1);
        outer->addWidget(m_status);
        outer->addWidget(buttons);
        FitToScreen(page, scroll);
    }

    // As tall as the controls need, but never taller than most of the screen: the page scrolls.
    void FitToScreen(QWidget* page, QScrollArea* scroll) {
        const QSize wanted = page->sizeHint();
        int width =
            std::max(400, wanted.width() + scroll->verticalScrollBar()->sizeHint().width() + 32);
        int height = wanted.height() + 120;
        if (const QScreen* screen = this->screen()) {
            const QRect available = screen->availableGeometry();
            width = std::min(width, available.width() * 9 / 10);
            height = std::min(height, available.height() * 3 / 4);
        }
        resize(width, height);
    }

    void AddRow(QFormLayout* form, Control control) {
        auto row = std::make_unique<Row>();
        row->control = std::move(control);
        const QString id = QString::number(row->control.id);
        switch (row->control.kind) {
        case Control::Kind::Integer:
            row->editor = MakeSlider(*row);
            break;
        case Control::Kind::Boolean:
            row->editor = MakeCheckBox(*row);
            break;
        case Control::Kind::Menu:
            row->editor = MakeComboBox(*row);
            break;
        }
        (row->slider ? static_cast<QWidget*>(row->slider) : row->editor)
            ->setObjectName(QStringLiteral("control-") + id);
        row->name = new QLabel(QString::fromStdString(row->control.name));
        form->addRow(row->name, row->editor);
        m_rows.push_back(std::move(row));
    }

    QWidget* MakeSlider(Row& row) {
        row.scale = std::make_unique<SliderScale>(row.control);
        row.slider = new QSlider(Qt::Horizontal);
        row.slider->setRange(0, row.scale->positions);
        row.slider->setPageStep(std::max(1, row.scale->positions / 10));
        row.valueLabel = new QLabel;
        row.valueLabel->setObjectName(QStringLiteral("value-") + QString::number(row.control.id));
        row.valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        const QFontMetrics metrics = row.valueLabel->fontMetrics();
        row.valueLabel->setMinimumWidth(
            std::max(metrics.horizontalAdvance(QString::number(row.control.minimum)),
                     metrics.horizontalAdvance(QString::number(row.control.maximum))));

        Row* r = &row;
        connect(row.slider, &QSlider::valueChanged, this, [this, r](int position) {
            const int32_t value = r->scale->ValueAt(position);
            r->valueLabel->setNum(value);
            // While dragging only this control is read back; the rest once the slider is let go.
            Apply(*r, value, !r->slider->isSliderDown());
        });
        connect(row.slider, &QSlider::sliderReleased, this, [this] { Refresh(); });

        auto* box = new QWidget;
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(row.slider, 1);
        layout->addWidget(row.valueLabel);
        return box;
    }

    QWidget* MakeCheckBox(Row& row) {
        row.check = new QCheckBox;
        Row* r = &row;
        connect(row.check, &QCheckBox::toggled, this,
                [this, r](bool checked) { Apply(*r, checked ? 1 : 0, true); });
        return row.check;
    }

    QWidget* MakeComboBox(Row& row) {
        row.combo = new QComboBox;
        for (const Control::MenuItem& item : row.control.menu) {
            row.combo->addItem(QString::fromStdString(item.name), item.value);
        }
        Row* r = &row;
        connect(row.combo, &QComboBox::activated, this,
                [this, r](int index) { Apply(*r, r->combo->itemData(index).toInt(), true); });
        return row.combo;
    }

    void Apply(Row& row, int32_t value, bool refreshAll) {
        if (m_controls.Set(row.control.id, value)) {
            m_status->clear();
        } else {
            m_status->setText(QStringLiteral("%1 was not changed: the device refused the value.")
                                  .arg(QString::fromStdString(row.control.name)));
        }
        // Show what the device took, which may differ (rounded, clamped, or refused); changing one
        // control (an automatic mode, say) can change others, hence the full refresh.
        if (refreshAll) {
            Refresh();
        } else if (!ShowValue(row)) {
            m_status->setText(NotAnswering);
        }
    }

    void Reset() {
        std::vector<Row*> pending;
        for (auto& row : m_rows) {
            if (!row->control.readOnly) {
                pending.push_back(row.get());
            }
        }
        // Devices list an automatic mode before the manual controls it governs, and may refuse a
        // manual control while its automatic mode is on. Going backwards sets the manual values
        // first; a second pass, forwards, catches whatever still refused.
        std::reverse(pending.begin(), pending.end());
        for (int pass = 0; pass < 2 && !pending.empty(); ++pass) {
            std::erase_if(pending, [this](Row* row) {
                return m_controls.Set(row->control.id, row->control.defaultValue);
            });
            std::reverse(pending.begin(), pending.end());
        }
        m_status->clear();
        Refresh();
        // A control left inactive is the device's to choose now; only the others are worth a word.
        std::erase_if(pending, [](Row* row) { return row->control.inactive; });
        if (!pending.empty() && m_status->text().isEmpty()) {
            QStringList names;
            for (Row* row : pending) {
                names << QString::fromStdString(row->control.name);
            }
            m_status->setText(QStringLiteral("These controls kept their values: %1.")
                                  .arg(names.join(QStringLiteral(", "))));
        }
    }

    // Reads every control's state and value again; a control that cannot be read is disabled.
    void Refresh() {
        const std::vector<Control> current = m_controls.List();
        bool anyRead = m_rows.empty();
        for (auto& row : m_rows) {
            const auto found = std::find_if(current.begin(), current.end(), [&](const Control& c) {
                return c.id == row->control.id;
            });
            if (found != current.end()) {
                row->control.readOnly = found->readOnly;
                row->control.inactive = found->inactive;
            }
            const bool read = found != current.end() && ShowValue(*row);
            anyRead = anyRead || read;
            row->editor->setEnabled(read && !row->control.readOnly && !row->control.inactive);
            row->name->setEnabled(read && !row->control.inactive);
        }
        if (!anyRead) {
            m_status->setText(NotAnswering);
        }
    }

    // Puts the device's present value into the row's widget; false when it cannot be read.
    bool ShowValue(Row& row) {
        int32_t value = 0;
        if (!m_controls.Get(row.control.id, value)) {
            row.editor->setEnabled(false);
            return false;
        }
        if (row.slider) {
            const QSignalBlocker block(row.slider);
            row.slider->setValue(row.scale->PositionOf(value));
            row.valueLabel->setNum(value);
        } else if (row.check) {
            const QSignalBlocker block(row.check);
            row.check->setChecked(value != 0);
        } else if (row.combo) {
            const QSignalBlocker block(row.combo);
            row.combo->setCurrentIndex(row.combo->findData(value));
        }
        return true;
    }

    ControlSet& m_controls;
    // Rows are reached from the widgets' handlers by address, so each lives in its own allocation.
    std::vector<std::unique_ptr<Row>> m_rows;
    QLabel* m_status = nullptr;
};

} // namespace

QDialog* CreateControlsDialog(QWidget* owner, const QString& title, ControlSet& controls) {
    return new ControlsDialog(owner, title, controls);
}

void ShowControlsDialog(QWidget* owner, const QString& title, ControlSet& controls) {
    // The owner may go away while the dialog runs (the window closing), taking the dialog with it.
    QPointer<QDialog> dialog = CreateControlsDialog(owner, title, controls);
    dialog->exec();
    delete dialog.data();
}

} // namespace platform
