// SPDX-License-Identifier: MIT
// The address list and the three links: the stream, the maker's site and the support mail.
#include "app/Main.h"

#include <QDesktopServices>
#include <QUrl>
#include <cstdint>

void TForm1::FillHostList() {}

void TForm1::TestButtonClick(QObject*) {
    OpenLink(QStringLiteral("http://") + Host->currentText() + QLatin1Char(':') +
             QString::number(static_cast<int16_t>(Port->position())));
}

void TForm1::Image1Click(QObject*) {
    OpenLink(Image1->toolTip());
}

void TForm1::MailToClick(QObject*) {
    OpenLink(QStringLiteral("mailto:") + QStringLiteral(ORVELLE_SUPPORT_ADDRESS));
}

void TForm1::OpenLink(const QString& url) {
    QDesktopServices::openUrl(QUrl(url));
}
