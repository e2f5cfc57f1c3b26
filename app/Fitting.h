// SPDX-License-Identifier: MIT
// The window's font, and the texts and numbers fitted into the places measured for Tahoma.
#pragma once

#include <QFont>

class QLineEdit;
class QWidget;
class TUpDown;

QFont WindowFont();
// Labels and check boxes grow to the right when their text needs more room than the place.
void FitTexts(QWidget* form);
// The edit box keeps its place; its font narrows, then shrinks, until every number of the
// up-down's range fits.
void FitNumbers(QLineEdit* edit, const TUpDown* upDown);
