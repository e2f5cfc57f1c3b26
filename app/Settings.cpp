// SPDX-License-Identifier: MIT
// The settings file: the user's choices restored at start-up and saved after a good start.
#include "app/Main.h"

#include <cstdint>

#include "app/Choices.h"
#include "capture/Devices.h"
#include "platform/profile/IniFiles.h"
#include "platform/profile/Profile.h"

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

} // namespace

void TForm1::LoadSettings() {
    // A save killed midway (a stop of the machine, say) leaves its temporary file behind.
    RemoveStaleTemporaries(SettingsFileName().c_str());
    // Keys whose section line was lost still count as the window's.
    const TMemIniFile ini(SettingsFileName(), Section);
    // Kept for cameras that are listed only later (a device service that starts after us).
    m_savedCamera = ini.ReadInteger(Section, "Camera", 0);
    // Which camera that was, where the file says: the list's order may have changed since.
    m_savedIdentity = QString::fromStdString(ini.ReadString(Section, "CameraIdentity", ""));
    SelectIndex(VideoDevices, SavedCameraEntry());
    const int format = ini.ReadInteger(Section, "Format", 0);
    SelectIndex(Format, format);
    if (format < 0 || format >= Format->count()) {
        m_formatNote = Stored(ini, "Format") +
                       QStringLiteral(" is not one of the 14 sizes (0 to 13, 0 being 160x120)");
    }
    const int rate = ini.ReadInteger(Section, "Rate", 5);
    Rate->setPosition(Low16(rate));
    if (rate != Rate->position() || rate <= 0) {
        m_rateNote = Stored(ini, "Rate") + QStringLiteral(": the rate is 1 to 30 frames a second");
    }
    SelectIndex(Host, ini.ReadInteger(Section, "Host", 0));
    const int port = ini.ReadInteger(Section, "Port", 8088);
    Port->setPosition(Low16(port));
    if (port != Port->position() || port <= 0) {
        m_portNote = Stored(ini, "Port") + QStringLiteral(": the port is 1 to 32000");
    }
    // The slider brings the value into range; a change runs QualityChange, which sets the hint.
    Quality->setValue(ini.ReadInteger(Section, "Quality", 75));
    // A change of state runs the boxes' click handlers.
    Gray->setChecked(ini.ReadInteger(Section, "Gray", 0) != 0);
    Smooting->setChecked(ini.ReadInteger(Section, "Smooting", 0) != 0);
}

int TForm1::SavedCameraEntry() const {
    const std::u16string saved = m_savedIdentity.toStdU16String();
    for (int i = 0; !saved.empty() && i < VideoDevices->count(); ++i) {
        if (SameCamera(saved, VideoDevices->itemData(i).toString().toStdU16String())) {
            return i;
        }
    }
    return m_savedCamera >= 0 && m_savedCamera < VideoDevices->count() ? m_savedCamera : -1;
}

// Every key in one replacement of the file: a save cut short leaves the old file whole. A failed
// write raises EIniFileException ("Unable to write to ./orvelle.cfg") and changes nothing.
void TForm1::SaveSettings() {
    TMemIniFile ini(SettingsFileName(), Section);
    ini.WriteInteger(Section, "Camera", VideoDevices->currentIndex());
    // Only for a camera that has one, or to clear another's: a file is not changed for nothing.
    const std::string identity = VideoDevices->currentData().toString().toStdString();
    if (!identity.empty() || !ini.ReadString(Section, "CameraIdentity", "").empty()) {
        ini.WriteString(Section, "CameraIdentity", identity);
    }
    ini.WriteInteger(Section, "Format", Format->currentIndex());
    ini.WriteInteger(Section, "Rate", Low16(Rate->position()));
    ini.WriteInteger(Section, "Host", Host->currentIndex());
    ini.WriteInteger(Section, "Port", Low16(Port->position()));
    ini.WriteInteger(Section, "Quality", Quality->value());
    ini.WriteInteger(Section, "Gray", Gray->isChecked() ? 1 : 0);
    ini.WriteInteger(Section, "Smooting", Smooting->isChecked() ? 1 : 0);
    ini.UpdateFile();
}

void TForm1::ApplyChoices(const RunChoices& choices) {
    if (choices.device) {
        const int index = VideoDevices->findText(*choices.device, Qt::MatchExactly);
        VideoDevices->setCurrentIndex(index);
        m_savedCamera = -1;
        m_savedIdentity.clear();
        m_wantedCamera = index < 0 ? *choices.device : QString();
        VideoDevicesChange(VideoDevices);
    }
    if (choices.format) {
        Format->setCurrentIndex(*choices.format);
        m_formatNote.clear();
    }
    if (choices.rate) {
        Rate->setPosition(*choices.rate);
        m_rateNote.clear();
    }
    if (choices.port) {
        Port->setPosition(*choices.port);
        m_portNote.clear();
    }
    if (choices.quality) {
        Quality->setValue(*choices.quality);
    }
    if (choices.gray) {
        Gray->setChecked(*choices.gray);
    }
    if (choices.smoothing) {
        Smooting->setChecked(*choices.smoothing);
    }
}

QString TForm1::PortProblem() const {
    if (Port->position() > 0) {
        return {};
    }
    return m_portNote.isEmpty() ? QStringLiteral("port 0 is no port viewers can use: choose one "
                                                 "from 1 to 32000")
                                : m_portNote;
}

QString TForm1::CameraSettingsProblem() const {
    if (Rate->position() <= 0) {
        return m_rateNote.isEmpty()
                   ? QStringLiteral("a rate of 0 frames a second gives no picture: choose 1 to 30")
                   : m_rateNote;
    }
    if (Format->currentIndex() < 0) {
        return m_formatNote.isEmpty() ? QStringLiteral("no picture size is chosen") : m_formatNote;
    }
    return {};
}
