// SPDX-License-Identifier: MIT
// TTrackBar: a slider whose tick marks read on light and dark palettes alike.
#pragma once

#include <QSlider>

// Some styles draw the ticks in a shade of the window colour, which all but vanishes on a dark
// palette. The style still draws the groove and the handle; the ticks come in the palette's
// text colour, at the places the handle's centre takes for each tick value.
class TTrackBar : public QSlider {
    Q_OBJECT

public:
    explicit TTrackBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
