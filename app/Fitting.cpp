// SPDX-License-Identifier: MIT
// The window's font, and the texts and numbers fitted into the places measured for Tahoma.
#include "app/Fitting.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <cstdlib>

#include "app/UpDown.h"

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

namespace {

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

} // namespace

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
