// SPDX-License-Identifier: MIT
// The settings file: the user's choices restored at start-up and saved after a good start.
#include "app/Main.h"

#include <cstdint>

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
    SelectIndex(VideoDevices, m_savedCamera);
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

// A failed write raises EIniFileException ("Unable to write to ./orvelle.cfg"); the keys
// before it stay written.
void TForm1::SaveSettings() {
    TIniFile ini(SettingsFile);
    ini.WriteInteger(Section, "Camera", VideoDevices->currentIndex());
    ini.WriteInteger(Section, "Format", Format->currentIndex());
    ini.WriteInteger(Section, "Rate", Low16(Rate->position()));
    ini.WriteInteger(Section, "Host", Host->currentIndex());
    ini.WriteInteger(Section, "Port", Low16(Port->position()));
    ini.WriteInteger(Section, "Quality", Quality->value());
    ini.WriteInteger(Section, "Gray", Gray->isChecked() ? 1 : 0);
    ini.WriteInteger(Section, "Smooting", Smooting->isChecked() ? 1 : 0);
}
