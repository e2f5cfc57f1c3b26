// SPDX-License-Identifier: MIT
// Colour contrast by relative luminance (sRGB), and the status line's red.
#include "app/Colours.h"

#include <algorithm>
#include <cmath>

namespace {

double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& colour) {
    return 0.2126 * Linear(colour.redF()) + 0.7152 * Linear(colour.greenF()) +
           0.0722 * Linear(colour.blueF());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double first = Luminance(a);
    const double second = Luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

bool IsDark(const QColor& background) {
    // Where black and white contrast equally with the background.
    return Luminance(background) < 0.179;
}

QColor ReadableRed(const QColor& background) {
    // Above the threshold, so the smoothed edges of small glyphs still read.
    constexpr double Wanted = ReadableContrast + 0.5;
    QColor red(255, 0, 0);
    if (ContrastRatio(red, background) >= Wanted) {
        return red;
    }
    if (IsDark(background)) {
        for (int mix = 0; mix <= 255; ++mix) {
            red = QColor(255, mix, mix);
            if (ContrastRatio(red, background) >= Wanted) {
                break;
            }
        }
    } else {
        for (int value = 255; value >= 0; --value) {
            red = QColor(value, 0, 0);
            if (ContrastRatio(red, background) >= Wanted) {
                break;
            }
        }
    }
    return red;
}
