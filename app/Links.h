// SPDX-License-Identifier: MIT
// The address list and the texts of the window's links: the stream and the support mail.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/net/ListenAddress.h"

class QComboBox;

// Adds this machine's addresses to hosts, the IPv4 ones first and then the IPv6 ones in
// brackets, and chooses the first.
void FillHostList(QComboBox* hosts);
// The address viewers are pointed at: the one listened on when there is one, else chosen (the
// address chosen in the list).
QString AdvertisedHost(const platform::ListenAddress& listening, const QString& chosen);
// "http://192.0.2.10:8088": no path, no closing slash, and never a user or password.
QString StreamLink(bool https, const QString& host, int16_t port);
// "mailto:" and the support address.
QString SupportLink();
