// SPDX-License-Identifier: MIT
// Colours that stay readable: contrast between two colours, and a red that reads on a background.
#pragma once

#include <QColor>

// The contrast ratio of two colours by their relative luminance, from 1 (same) to 21.
double ContrastRatio(const QColor& a, const QColor& b);

// Text contrast that counts as readable for small text.
inline constexpr double ReadableContrast = 4.5;

// Pure red where it reads on background; otherwise the red darkened (on light colours) or
// lightened (on dark ones) until it clears ReadableContrast with some room.
QColor ReadableRed(const QColor& background);

// Whether a background is dark enough that light artwork reads better on it than dark artwork.
bool IsDark(const QColor& background);
