// SPDX-License-Identifier: MIT
// The window's settings given on the command line for one run, and the settings file's name.
#pragma once

#include <QString>
#include <optional>
#include <string>

// The settings file: "./orvelle.cfg" in the folder the program runs in, or the one named.
const std::string& SettingsFileName();
void UseSettingsFile(std::string name);

// Each one given takes the place of the settings file's value for this run; the window saves
// them as its own after a good start, as it does a choice made in it.
struct RunChoices {
    std::optional<QString> device; // the camera's name, as listed
    std::optional<int> format;     // index of the size in the list of fourteen
    std::optional<int> rate;
    std::optional<int> port;
    std::optional<int> quality;
    std::optional<bool> gray;
    std::optional<bool> smoothing;
};

// "640x480" as the index of one of the fourteen sizes; false with why (the sizes listed).
bool ParseSize(const QString& text, int& format, QString& why);
// A whole decimal number from lowest to highest; false with why (the range).
bool ParseWhole(const QString& text, int lowest, int highest, int& value, QString& why);
// "160x120, 176x144, ...": every size the window offers.
QString SizeList();
