// SPDX-License-Identifier: MIT
// The [Server] section read, the listening address checked on this machine, the password file
// loaded.
#include "app/ServerSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/profile/IniFiles.h"

namespace {

// The window's settings file: the same one, in the folder the program runs in.
const std::string SettingsFile = "./orvelle.cfg";
const std::string Section = "Server";

// Binding a socket to the address on any free port tells whether the machine has it.
bool IsLocal(uint32_t address, std::string& why) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot check the address: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr.s_addr = htonl(address);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
    const int error = errno;
    close(fd);
    if (!bound) {
        why = error == EADDRNOTAVAIL ? "it is not an address of this machine"
                                     : std::string("cannot listen there: ") + std::strerror(error);
    }
    return bound;
}

} // namespace

ServerKeys ReadServerKeys() {
    const TIniFile ini(SettingsFile);
    return {ini.ReadString(Section, "Listen", ""), ini.ReadString(Section, "PasswordFile", ""),
            ini.ReadString(Section, "TlsCert", ""), ini.ReadString(Section, "TlsKey", "")};
}

bool ParseListenAddress(const std::string& text, uint32_t& address, std::string& why) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        why = "it is not an IPv4 address such as 192.168.1.20";
        return false;
    }
    address = ntohl(parsed.s_addr);
    return address == INADDR_ANY || IsLocal(address, why);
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
              SettingsFile + ")";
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
            listen ? "--listen " + address : "Listen=" + address + " in " + SettingsFile;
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
            why = (passwordFile ? "--password-file: " : "PasswordFile in " + SettingsFile + ": ") +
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
