// SPDX-License-Identifier: MIT
// The address list and the three links: the stream, the maker's site and the support mail.
#include "app/Main.h"

#include <cstdint>
#include <cstring>

#include "platform/host/Host.h"
#include "platform/shell/Shell.h"

void TForm1::FillHostList() {
    // Zeroed first: a failed name query leaves the name empty, and an empty name finds nothing.
    char name[260];
    memset(name, 0, sizeof name);
    platform::gethostname(name, sizeof name);
    const hostent* entry = platform::gethostbyname(name);
    for (char** address = entry != nullptr ? entry->h_addr_list : nullptr;
         address != nullptr && *address != nullptr; ++address) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(*address);
        Host->addItem(QString::asprintf("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]));
    }
    // After the IPv4 ones, so that a saved place in the list keeps naming the same address; in
    // brackets, as a web address names them.
    for (const std::string& address : platform::LocalAddresses6()) {
        Host->addItem(QLatin1Char('[') + QString::fromStdString(address) + QLatin1Char(']'));
    }
    if (Host->count() > 0) {
        Host->setCurrentIndex(0);
    }
}

// A server bound to one address answers nowhere else, whatever Host shows.
QString TForm1::AdvertisedHost() const {
    if (!m_listenAddress.IsEvery()) {
        return QString::fromStdString(m_listenAddress.UrlHost());
    }
    return Host->currentText();
}

// The address and port shown now, whether or not a session runs: no path, no closing slash, and
// never a user or password.
void TForm1::TestButtonClick(QObject*) {
    OpenLink((m_tls != nullptr ? QStringLiteral("https://") : QStringLiteral("http://")) +
             AdvertisedHost() + QLatin1Char(':') +
             QString::number(static_cast<int16_t>(Port->position())));
}

void TForm1::Image1Click(QObject*) {
    OpenLink(Image1->toolTip());
}

void TForm1::MailToClick(QObject*) {
    OpenLink(QStringLiteral("mailto:") + QStringLiteral(ORVELLE_SUPPORT_ADDRESS));
}

void TForm1::OpenLink(const QString& url) {
    platform::OpenUrl(url.toStdString());
}
