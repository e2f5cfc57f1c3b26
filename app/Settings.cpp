// SPDX-License-Identifier: MIT
// The settings file: the user's choices restored at start-up and saved after a good start.
#include "app/Main.h"

#include <cstdint>

#include "capture/Devices.h"
#include "platform/profile/IniFiles.h"

namespace {

// Relative on purpose: the file belongs to whatever directory the program runs in.
const std::string SettingsFile = "./orvelle.cfg";
const std::string Section = "Init";

// An index outside the list, a negative one included, leaves the list without a selection.
void SelectIndex(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// The up-downs hold 16-bit signed positions: the low 16 bits of the stored value count.
int16_t Low16(int value) {
    return static_cast<int16_t>(value);
}

} // namespace

void TForm1::LoadSettings() {
    TIniFile ini(SettingsFile);
    // Kept for cameras that are listed only later (a device service that starts after us).
    m_savedCamera = ini.ReadInteger(Section, "Camera", 0);
    // Which camera that was, where the file says: the list's order may have changed since.
    m_savedIdentity = QString::fromStdString(ini.ReadString(Section, "CameraIdentity", ""));
    SelectIndex(VideoDevices, SavedCameraEntry());
    SelectIndex(Format, ini.ReadInteger(Section, "Format", 0));
    Rate->setPosition(Low16(ini.ReadInteger(Section, "Rate", 5)));
    SelectIndex(Host, ini.ReadInteger(Section, "Host", 0));
    Port->setPosition(Low16(ini.ReadInteger(Section, "Port", 8088)));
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

// A failed write raises EIniFileException ("Unable to write to ./orvelle.cfg"); the keys
// before it stay written.
void TForm1::SaveSettings() {
    TIniFile ini(SettingsFile);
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
}
