// SPDX-License-Identifier: MIT
// TWindowSettings: the user's choices restored at start-up and saved after a good start.
#include "app/Settings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "app/Choices.h"
#include "capture/CaptureSettings.h"
#include "capture/Devices.h"
#include "platform/profile/IniFiles.h"
#include "platform/profile/Profile.h"
#include "ui_Main.h"

namespace {

const std::string Section = "Init";

// An index outside the list, a negative one included, leaves the list without a selection.
void SelectIndex(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// The up-downs hold 16-bit signed positions: the low 16 bits of the stored value count.
int16_t Low16(int value) {
    return static_cast<int16_t>(value);
}

// "Port=40000 in ./orvelle.cfg" for a stored value the control cannot hold as it is.
QString Stored(const TMemIniFile& ini, const char* key) {
    return QStringLiteral("%1=%2 in %3")
        .arg(QLatin1String(key), QString::fromStdString(ini.ReadString(Section, key, "")),
             QString::fromStdString(ini.FileName()));
}

// The friendly name (or identity) as UTF-16 code units; a text too long for the record is cut,
// so it stays zero-terminated (and, matching no device, fails to start the camera).
void CopyDeviceName(const QString& name, WCHAR (&target)[260]) {
    const qsizetype count = std::min<qsizetype>(name.size(), std::size(target) - 1);
    for (qsizetype i = 0; i < count; ++i) {
        target[i] = static_cast<WCHAR>(name.at(i).unicode());
    }
    target[count] = 0;
}

} // namespace

TWindowSettings::TWindowSettings(Ui_TForm1& controls) : m_controls(controls) {}

void TWindowSettings::Load() {
    Ui_TForm1& ui = m_controls;
    // A save killed midway (a stop of the machine, say) leaves its temporary file behind.
    RemoveStaleTemporaries(SettingsFileName().c_str());
    // Keys whose section line was lost still count as the window's.
    const TMemIniFile ini(SettingsFileName(), Section);
    // Kept for cameras that are listed only later (a device service that starts after us).
    m_savedCamera = ini.ReadInteger(Section, "Camera", 0);
    // Which camera that was, where the file says: the list's order may have changed since.
    m_savedIdentity = QString::fromStdString(ini.ReadString(Section, "CameraIdentity", ""));
    SelectIndex(ui.VideoDevices, SavedCameraEntry());
    const int format = ini.ReadInteger(Section, "Format", 0);
    SelectIndex(ui.Format, format);
    if (format < 0 || format >= ui.Format->count()) {
        m_formatNote = Stored(ini, "Format") +
                       QStringLiteral(" is not one of the 14 sizes (0 to 13, 0 being 160x120)");
    }
    const int rate = ini.ReadInteger(Section, "Rate", 5);
    ui.Rate->setPosition(Low16(rate));
    if (rate != ui.Rate->position() || rate <= 0) {
        m_rateNote = Stored(ini, "Rate") + QStringLiteral(": the rate is 1 to 30 frames a second");
    }
    SelectIndex(ui.Host, ini.ReadInteger(Section, "Host", 0));
    const int port = ini.ReadInteger(Section, "Port", 8088);
    ui.Port->setPosition(Low16(port));
    if (port != ui.Port->position() || port <= 0) {
        m_portNote = Stored(ini, "Port") + QStringLiteral(": the port is 1 to 32000");
    }
    // The slider brings the value into range; a change runs QualityChange, which sets the hint.
    ui.Quality->setValue(ini.ReadInteger(Section, "Quality", 75));
    // A change of state runs the boxes' click handlers.
    ui.Gray->setChecked(ini.ReadInteger(Section, "Gray", 0) != 0);
    ui.Smooting->setChecked(ini.ReadInteger(Section, "Smooting", 0) != 0);
}

int TWindowSettings::CameraToChoose() {
    if (m_wantedCamera.isEmpty()) {
        return SavedCameraEntry();
    }
    // A camera named on the command line wins over the saved one, once it is listed.
    const int wanted = m_controls.VideoDevices->findText(m_wantedCamera, Qt::MatchExactly);
    if (wanted >= 0) {
        m_wantedCamera.clear();
    }
    return wanted;
}

int TWindowSettings::SavedCameraEntry() const {
    const Ui_TForm1& ui = m_controls;
    const std::u16string saved = m_savedIdentity.toStdU16String();
    for (int i = 0; !saved.empty() && i < ui.VideoDevices->count(); ++i) {
        if (SameCamera(saved, ui.VideoDevices->itemData(i).toString().toStdU16String())) {
            return i;
        }
    }
    return m_savedCamera >= 0 && m_savedCamera < ui.VideoDevices->count() ? m_savedCamera : -1;
}

void TWindowSettings::Save() const {
    const Ui_TForm1& ui = m_controls;
    TMemIniFile ini(SettingsFileName(), Section);
    ini.WriteInteger(Section, "Camera", ui.VideoDevices->currentIndex());
    // Only for a camera that has one, or to clear another's: a file is not changed for nothing.
    const std::string identity = ui.VideoDevices->currentData().toString().toStdString();
    if (!identity.empty() || !ini.ReadString(Section, "CameraIdentity", "").empty()) {
        ini.WriteString(Section, "CameraIdentity", identity);
    }
    ini.WriteInteger(Section, "Format", ui.Format->currentIndex());
    ini.WriteInteger(Section, "Rate", Low16(ui.Rate->position()));
    ini.WriteInteger(Section, "Host", ui.Host->currentIndex());
    ini.WriteInteger(Section, "Port", Low16(ui.Port->position()));
    ini.WriteInteger(Section, "Quality", ui.Quality->value());
    ini.WriteInteger(Section, "Gray", ui.Gray->isChecked() ? 1 : 0);
    ini.WriteInteger(Section, "Smooting", ui.Smooting->isChecked() ? 1 : 0);
    ini.UpdateFile();
}

void TWindowSettings::Apply(const RunChoices& choices) {
    Ui_TForm1& ui = m_controls;
    if (choices.device) {
        const int index = ui.VideoDevices->findText(*choices.device, Qt::MatchExactly);
        ui.VideoDevices->setCurrentIndex(index);
        m_savedCamera = -1;
        m_savedIdentity.clear();
        m_wantedCamera = index < 0 ? *choices.device : QString();
    }
    if (choices.format) {
        ui.Format->setCurrentIndex(*choices.format);
        m_formatNote.clear();
    }
    if (choices.rate) {
        ui.Rate->setPosition(*choices.rate);
        m_rateNote.clear();
    }
    if (choices.port) {
        ui.Port->setPosition(*choices.port);
        m_portNote.clear();
    }
    if (choices.quality) {
        ui.Quality->setValue(*choices.quality);
    }
    if (choices.gray) {
        ui.Gray->setChecked(*choices.gray);
    }
    if (choices.smoothing) {
        ui.Smooting->setChecked(*choices.smoothing);
    }
}

QString TWindowSettings::PortProblem() const {
    const Ui_TForm1& ui = m_controls;
    if (ui.Port->position() > 0) {
        return {};
    }
    return m_portNote.isEmpty() ? QStringLiteral("port 0 is no port viewers can use: choose one "
                                                 "from 1 to 32000")
                                : m_portNote;
}

QString TWindowSettings::CameraSettingsProblem() const {
    const Ui_TForm1& ui = m_controls;
    if (ui.Rate->position() <= 0) {
        return m_rateNote.isEmpty()
                   ? QStringLiteral("a rate of 0 frames a second gives no picture: choose 1 to 30")
                   : m_rateNote;
    }
    if (ui.Format->currentIndex() < 0) {
        return m_formatNote.isEmpty() ? QStringLiteral("no picture size is chosen") : m_formatNote;
    }
    return {};
}

CaptureSettings TWindowSettings::Chosen() const {
    const Ui_TForm1& ui = m_controls;
    CaptureSettings chosen{};
    chosen.rate = static_cast<int16_t>(ui.Rate->position());
    chosen.port = static_cast<int16_t>(ui.Port->position());
    chosen.formatIndex = ui.Format->currentIndex();
    chosen.quality = ui.Quality->value();
    chosen.gray = ui.Gray->isChecked() ? 1 : 0;
    chosen.smoothing = ui.Smooting->isChecked() ? 1 : 0;
    CopyDeviceName(ui.VideoDevices->currentText(), chosen.deviceName);
    CopyDeviceName(ui.VideoDevices->currentData().toString(), chosen.deviceIdentity);
    return chosen;
}
