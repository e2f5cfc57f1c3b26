// SPDX-License-Identifier: MIT
// The [Server] section read, the listening address checked on this machine, the password file
// loaded.
#include "app/ServerSettings.h"

#include <cstdio>

#include "app/Choices.h"
#include "platform/profile/IniFiles.h"

namespace {

const std::string Section = "Server";

} // namespace

ServerKeys ReadServerKeys() {
    // One reading of the file for the four keys, not one each; keys above the first section
    // line are none of these.
    const TMemIniFile ini(SettingsFileName(), "");
    return {ini.ReadString(Section, "Listen", ""), ini.ReadString(Section, "PasswordFile", ""),
            ini.ReadString(Section, "TlsCert", ""), ini.ReadString(Section, "TlsKey", "")};
}

bool ParseListenAddress(const std::string& text, platform::ListenAddress& address,
                        std::string& why) {
    const std::optional<platform::ListenAddress> parsed = platform::ListenAddress::Parse(text);
    if (!parsed) {
        why = "it is not an IP address such as 192.168.1.20 or 2001:db8::20";
        return false;
    }
    address = *parsed;
    return address.IsEvery() || address.IsLocal(why);
}

bool PrepareServerTls(const ServerKeys& file, const std::optional<std::string>& certificate,
                      const std::optional<std::string>& key, ServerAccess& access,
                      std::string& why) {
    access.tls.reset();
    const std::string certificatePath = certificate.value_or(file.tlsCert);
    const std::string keyPath = key.value_or(file.tlsKey);
    if (certificatePath.empty() && keyPath.empty()) {
        return true;
    }
    if (certificatePath.empty() || keyPath.empty()) {
        why = "HTTPS needs both a certificate and its key (--tls-cert and --tls-key, or TlsCert= "
              "and TlsKey= in " +
              SettingsFileName() + ")";
        return false;
    }
    access.tls = CTlsContext::Load(certificatePath, keyPath, why);
    return access.tls != nullptr;
}

bool PrepareServerAccess(const ServerKeys& file, const std::optional<std::string>& listen,
                         const std::optional<std::string>& passwordFile, ServerAccess& access,
                         std::string& why, std::string& notes) {
    access = ServerAccess{};
    notes.clear();
    const std::string address = listen.value_or(file.listen);
    if (!address.empty()) {
        const std::string from =
            listen ? "--listen " + address : "Listen=" + address + " in " + SettingsFileName();
        std::string cause;
        if (!ParseListenAddress(address, access.listenAddress, cause)) {
            why = from + ": " + cause;
            return false;
        }
    }
    const std::string path = passwordFile.value_or(file.passwordFile);
    if (!path.empty()) {
        std::string cause;
        access.passwords = CPasswords::Load(path, cause);
        if (!access.passwords) {
            why = (passwordFile ? "--password-file: "
                                : "PasswordFile in " + SettingsFileName() + ": ") +
                  cause;
            return false;
        }
        for (const std::string& skipped : access.passwords->Skipped()) {
            notes += "the password file " + path + ": left out " + skipped + "\n";
        }
        if (!access.passwords->Warning().empty()) {
            notes += access.passwords->Warning() + "\n";
        }
        // Followed from now on: a user removed from the file is refused without a restart.
        access.passwords->Follow(
            [](const std::string& line) { std::fprintf(stderr, "orvelle: %s\n", line.c_str()); });
    }
    return true;
}
