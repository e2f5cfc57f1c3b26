// SPDX-License-Identifier: MIT
// Host name and lookup over gethostname, getifaddrs and getaddrinfo.
#include "platform/host/Host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Guards installedLookup: set by tests, read by whichever thread looks a name up.
std::mutex lookupMutex;
HostLookup installedLookup;

// Storage behind the entry that gethostbyname returns, one per thread.
struct HostEntry {
    std::string name;
    std::vector<Address> addresses;
    std::vector<char*> addressPointers;
    char* noAliases[1] = {nullptr};
    hostent entry{};
};

Address FromInAddr(const in_addr& address) {
    Address bytes;
    memcpy(bytes.data(), &address.s_addr, bytes.size());
    return bytes;
}

struct FreeIfaddrs {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
struct FreeAddrinfo {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::optional<std::vector<Address>> Resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, FreeAddrinfo> owner(found);
    std::vector<Address> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            addresses.push_back(
                FromInAddr(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
        }
    }
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses;
}

bool IsOwnName(const std::string& name) {
    char own[HOST_NAME_MAX + 1] = {};
    return ::gethostname(own, sizeof own - 1) == 0 && strcasecmp(own, name.c_str()) == 0;
}

} // namespace

int gethostname(char* name, int length) {
    if (!name || length <= 0) {
        return -1;
    }
    if (::gethostname(name, static_cast<size_t>(length)) != 0 ||
        !memchr(name, '\0', static_cast<size_t>(length))) {
        name[0] = '\0';
        return -1;
    }
    return 0;
}

std::vector<Address> InterfaceAddresses(const ifaddrs* list) {
    std::vector<Address> addresses;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if (!(item->ifa_flags & IFF_UP) || (item->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        addresses.push_back(
            FromInAddr(reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr));
    }
    return addresses;
}

std::vector<std::string> InterfaceAddresses6(const ifaddrs* list) {
    std::vector<std::string> addresses;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        if (!(item->ifa_flags & IFF_UP) || (item->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_LOOPBACK(&address) ||
            IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &address, text, sizeof text);
        addresses.emplace_back(text);
    }
    return addresses;
}

std::vector<std::string> LocalAddresses6() {
    {
        std::lock_guard lock(lookupMutex);
        if (installedLookup) {
            return {};
        }
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::unique_ptr<ifaddrs, FreeIfaddrs> owner(list);
    return InterfaceAddresses6(list);
}

std::optional<std::vector<Address>> SystemHostLookup(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (IsOwnName(name)) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            std::unique_ptr<ifaddrs, FreeIfaddrs> owner(list);
            std::vector<Address> addresses = InterfaceAddresses(list);
            if (!addresses.empty()) {
                return addresses;
            }
        }
    }
    return Resolve(name);
}

void SetHostLookup(HostLookup lookup) {
    std::lock_guard lock(lookupMutex);
    installedLookup = std::move(lookup);
}

hostent* gethostbyname(const char* name) {
    if (!name) {
        return nullptr;
    }
    HostLookup lookup;
    {
        std::lock_guard lock(lookupMutex);
        lookup = installedLookup;
    }
    std::optional<std::vector<Address>> addresses = lookup ? lookup(name) : SystemHostLookup(name);
    if (!addresses) {
        return nullptr;
    }
    thread_local HostEntry storage;
    storage.name = name;
    storage.addresses = std::move(*addresses);
    storage.addressPointers.clear();
    for (Address& address : storage.addresses) {
        storage.addressPointers.push_back(reinterpret_cast<char*>(address.data()));
    }
    storage.addressPointers.push_back(nullptr);
    storage.entry.h_name = storage.name.data();
    storage.entry.h_aliases = storage.noAliases;
    storage.entry.h_addrtype = AF_INET;
    storage.entry.h_length = 4;
    storage.entry.h_addr_list = storage.addressPointers.data();
    return &storage.entry;
}

} // namespace platform
