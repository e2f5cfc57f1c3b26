// SPDX-License-Identifier: MIT
// TWindowSettings: the window's controls restored from the settings file and saved to it, the
// command line's choices put in them, and the session's settings taken from them.
#pragma once

#include <QString>

#include "app/Choices.h"

class Ui_TForm1;
struct CaptureSettings;

class TWindowSettings {
public:
    // The controls must outlive the settings; they are read and written on the window thread.
    explicit TWindowSettings(Ui_TForm1& controls);

    // The settings file's values put in the controls. A saved camera not listed yet is chosen
    // when it appears (CameraToChoose); a value the controls cannot take is kept for the
    // problems below.
    void Load();
    // Every key in one replacement of the file: a save cut short leaves the old file whole. A
    // failed write raises EIniFileException ("Unable to write to ./orvelle.cfg") and changes
    // nothing.
    void Save() const;
    // The command line's settings put into the controls, after Load. A camera that is not
    // listed yet is chosen when it appears.
    void Apply(const RunChoices& choices);

    // Why the controls cannot make a session, naming the settings file's value where it came
    // from: the port (0), and the rate (0) or the size (none); empty when they can.
    QString PortProblem() const;
    QString CameraSettingsProblem() const;

    // The entry of the camera to choose while none is: the one named on the command line once
    // it is listed (-1 until then), else the saved one (-1 when it is not listed).
    int CameraToChoose();

    // The session's settings as the controls show them: camera, size, rate, port and options.
    CaptureSettings Chosen() const;

private:
    // The entry of the saved camera: the one of the saved identity when it is listed, else the
    // one at the saved index; -1 when neither.
    int SavedCameraEntry() const;

    Ui_TForm1& m_controls;
    int m_savedCamera = -1;  // the device index the settings file holds
    QString m_savedIdentity; // and the identity of that camera; may be empty
    QString m_wantedCamera;  // a camera named on the command line, not yet listed
    // Saved values the controls could not take, said as the settings file has them.
    QString m_rateNote, m_formatNote, m_portNote;
};
