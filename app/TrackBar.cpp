// SPDX-License-Identifier: MIT
// TTrackBar: groove and handle by the style, tick marks in the text colour.
#include "app/TrackBar.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>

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

    const bool horizontal = orientation() == Qt::Horizontal;
    const int offset = style()->pixelMetric(QStyle::PM_SliderTickmarkOffset, &option, this);
    // Without an interval, the single step, or the page step where those would crowd.
    int interval = tickInterval();
    if (interval <= 0) {
        const int span = style()->pixelMetric(QStyle::PM_SliderSpaceAvailable, &option, this);
        interval = QStyle::sliderPositionFromValue(minimum(), maximum(), minimum() + singleStep(),
                                                   span) < 3
                       ? pageStep()
                       : singleStep();
        interval = std::max(1, interval);
    }
    const QRect area = rect();
    painter.setPen(palette().color(QPalette::WindowText));
    for (qint64 value = minimum(); value <= maximum(); value += interval) {
        option.sliderPosition = static_cast<int>(value);
        const QPoint centre =
            style()
                ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this)
                .center();
        // The ends reach a pixel further, as the style's own ticks do.
        const int edge = value == minimum() || value == maximum() ? 1 : 2;
        if (horizontal) {
            if (tickPosition() & TicksAbove) {
                painter.drawLine(centre.x(), area.top() + edge, centre.x(), area.top() + offset);
            }
            if (tickPosition() & TicksBelow) {
                painter.drawLine(centre.x(), area.bottom() - edge, centre.x(),
                                 area.bottom() - offset);
            }
        } else {
            if (tickPosition() & TicksAbove) {
                painter.drawLine(area.left() + edge, centre.y(), area.left() + offset, centre.y());
            }
            if (tickPosition() & TicksBelow) {
                painter.drawLine(area.right() - edge, centre.y(), area.right() - offset,
                                 centre.y());
            }
        }
    }
}
