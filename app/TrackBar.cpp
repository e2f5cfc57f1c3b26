// SPDX-License-Identifier: MIT
// TTrackBar: groove and handle by the style, tick marks in the text colour.
#include "app/TrackBar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>

namespace {

// The values between ticks: the tick interval; without one, the single step, or the page step
// where those would crowd.
int TickStep(const QSlider& slider, const QStyleOptionSlider& option) {
    int interval = slider.tickInterval();
    if (interval <= 0) {
        const int span =
            slider.style()->pixelMetric(QStyle::PM_SliderSpaceAvailable, &option, &slider);
        interval = QStyle::sliderPositionFromValue(slider.minimum(), slider.maximum(),
                                                   slider.minimum() + slider.singleStep(), span) < 3
                       ? slider.pageStep()
                       : slider.singleStep();
        interval = std::max(1, interval);
    }
    return interval;
}

// The marks of one tick at the handle centre's place, from edge pixels inside the widget's sides
// to offset.
void DrawTick(QPainter& painter, const QSlider& slider, QPoint centre, int edge, int offset) {
    const QRect area = slider.rect();
    const QSlider::TickPosition ticks = slider.tickPosition();
    if (slider.orientation() == Qt::Horizontal) {
        if (ticks & QSlider::TicksAbove) {
            painter.drawLine(centre.x(), area.top() + edge, centre.x(), area.top() + offset);
        }
        if (ticks & QSlider::TicksBelow) {
            painter.drawLine(centre.x(), area.bottom() - edge, centre.x(), area.bottom() - offset);
        }
    } else {
        if (ticks & QSlider::TicksAbove) {
            painter.drawLine(area.left() + edge, centre.y(), area.left() + offset, centre.y());
        }
        if (ticks & QSlider::TicksBelow) {
            painter.drawLine(area.right() - edge, centre.y(), area.right() - offset, centre.y());
        }
    }
}

} // namespace

TTrackBar::TTrackBar(QWidget* parent) : QSlider(parent) {}

void TTrackBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionSlider option;
    initStyleOption(&option);
    // The option keeps the tick position, so the style lays out the groove as it would with
    // its own ticks.
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
    if (tickPosition() == NoTicks || maximum() <= minimum()) {
        return;
    }

    const int offset = style()->pixelMetric(QStyle::PM_SliderTickmarkOffset, &option, this);
    const int interval = TickStep(*this, option);
    painter.setPen(palette().color(QPalette::WindowText));
    for (qint64 value = minimum(); value <= maximum(); value += interval) {
        option.sliderPosition = static_cast<int>(value);
        const QPoint centre =
            style()
                ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this)
                .center();
        // The ends reach a pixel further, as the style's own ticks do.
        const int edge = value == minimum() || value == maximum() ? 1 : 2;
        DrawTick(painter, *this, centre, edge, offset);
    }
}
