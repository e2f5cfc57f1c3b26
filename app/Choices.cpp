// SPDX-License-Identifier: MIT
// The settings file's name and the command line's values checked against the window's ranges.
#include "app/Choices.h"

#include <QStringList>

#include "capture/CaptureSettings.h"

namespace {

// Relative on purpose: the file belongs to whatever directory the program runs in.
std::string& Name() {
    static std::string name = "./orvelle.cfg";
    return name;
}

} // namespace

const std::string& SettingsFileName() {
    return Name();
}

void UseSettingsFile(std::string name) {
    Name() = std::move(name);
}

QString SizeList() {
    QStringList sizes;
    for (int i = 0; i < ResolutionCount; ++i) {
        const Resolution size = ResolutionFor(i);
        sizes << QStringLiteral("%1x%2").arg(size.width).arg(size.height);
    }
    return sizes.join(QStringLiteral(", "));
}

bool ParseSize(const QString& text, int& format, QString& why) {
    for (int i = 0; i < ResolutionCount; ++i) {
        const Resolution size = ResolutionFor(i);
        if (text.trimmed().compare(QStringLiteral("%1x%2").arg(size.width).arg(size.height),
                                   Qt::CaseInsensitive) == 0) {
            format = i;
            return true;
        }
    }
    why = QStringLiteral("not one of the sizes: ") + SizeList();
    return false;
}

bool ParseWhole(const QString& text, int lowest, int highest, int& value, QString& why) {
    bool ok = false;
    const int parsed = text.trimmed().toInt(&ok, 10);
    if (!ok || parsed < lowest || parsed > highest) {
        why = QStringLiteral("not a whole number from %1 to %2").arg(lowest).arg(highest);
        return false;
    }
    value = parsed;
    return true;
}
