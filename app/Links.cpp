// SPDX-License-Identifier: MIT
// The address list and the links: the stream and the support mail.
#include "app/Links.h"

#include <QComboBox>
#include <cstring>
#include <string>

#include "platform/host/Host.h"

void FillHostList(QComboBox* hosts) {
    // Zeroed first: a failed name query leaves the name empty, and an empty name finds nothing.
    char name[260];
    memset(name, 0, sizeof name);
    platform::gethostname(name, sizeof name);
    const hostent* entry = platform::gethostbyname(name);
    for (char** address = entry != nullptr ? entry->h_addr_list : nullptr;
         address != nullptr && *address != nullptr; ++address) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(*address);
        hosts->addItem(QString::asprintf("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]));
    }
    // After the IPv4 ones, so that a saved place in the list keeps naming the same address; in
    // brackets, as a web address names them.
    for (const std::string& address : platform::LocalAddresses6()) {
        hosts->addItem(QLatin1Char('[') + QString::fromStdString(address) + QLatin1Char(']'));
    }
    if (hosts->count() > 0) {
        hosts->setCurrentIndex(0);
    }
}

// A server bound to one address answers nowhere else, whatever the list shows.
QString AdvertisedHost(const platform::ListenAddress& listening, const QString& chosen) {
    if (!listening.IsEvery()) {
        return QString::fromStdString(listening.UrlHost());
    }
    return chosen;
}

QString StreamLink(bool https, const QString& host, int16_t port) {
    return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + host +
           QLatin1Char(':') + QString::number(port);
}

QString SupportLink() {
    return QStringLiteral("mailto:") + QStringLiteral(ORVELLE_SUPPORT_ADDRESS);
}
