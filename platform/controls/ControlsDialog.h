// SPDX-License-Identifier: MIT
// The modal dialog that shows a device's controls, each applied as soon as it changes.
#pragma once

#include <QString>

class QWidget;

namespace orvelle {

class ControlSet;

// Shows the dialog owned by owner (may be null), titled title; returns when the user closes it.
void ShowControlsDialog(QWidget* owner, const QString& title, ControlSet& controls);

} // namespace orvelle
