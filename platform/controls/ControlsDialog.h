// SPDX-License-Identifier: MIT
// The modal dialog that shows a device's controls, each applied as soon as it changes.
#pragma once

#include <QString>

class QDialog;
class QWidget;

namespace platform {

class ControlSet;

// Shows the dialog owned by owner (may be null), titled title; returns when the user closes it.
void ShowControlsDialog(QWidget* owner, const QString& title, ControlSet& controls);

// Builds the same dialog without showing it, for callers that run it their own way. It is a child
// of owner (deleted with it) and the caller's to delete; controls must outlive it. Its widgets are
// named for lookup: "control-<id>" (slider, check box or drop-down), "value-<id>" (a slider's value
// label), "status", and the buttons "reset" and "close".
QDialog* CreateControlsDialog(QWidget* owner, const QString& title, ControlSet& controls);

} // namespace platform
