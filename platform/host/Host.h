// SPDX-License-Identifier: MIT
// The local host's name and the lookup of a host name into its IPv4 addresses.
#pragma once

#include <netdb.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ifaddrs;

namespace platform {

// An IPv4 address as its four bytes in network order (192.168.1.10 is {192, 168, 1, 10}).
using Address = std::array<unsigned char, 4>;

// A host lookup: the addresses of a name in their order, or nothing when it does not resolve.
using HostLookup = std::function<std::optional<std::vector<Address>>(const std::string& name)>;

// The local host's name into name (length bytes, zero-terminated): 0, or -1 with name empty.
int gethostname(char* name, int length);

// The host entry of name: h_addr_list holds 4-byte IPv4 addresses up to a null entry. Null
// when the name does not resolve. The entry is the calling thread's and stays valid until its
// next call.
hostent* gethostbyname(const char* name);

// Replaces the lookup behind gethostbyname; an empty one brings back SystemHostLookup.
void SetHostLookup(HostLookup lookup);

// The machine's own name (any letter case) gives the addresses of its interfaces that are up,
// loopback excluded, in the system's order: the resolver maps the name to a loopback address on
// many systems, which no other machine can reach. Other names, and the own name on a machine
// with no such interface, give the resolver's IPv4 answer. An empty name does not resolve.
std::optional<std::vector<Address>> SystemHostLookup(const std::string& name);

// The IPv4 addresses of the interfaces in list that are up and not loopback, in list order.
std::vector<Address> InterfaceAddresses(const ifaddrs* list);

// The IPv6 addresses, as text ("2001:db8::5"), of the interfaces in list that are up and not
// loopback, in list order, leaving out those another machine cannot reach by the address alone
// (link-local ones need the interface's name too) and IPv4-mapped ones.
std::vector<std::string> InterfaceAddresses6(const ifaddrs* list);
// Those of this machine's interfaces; none while a lookup stands in for the system's (its
// answer is then the whole list).
std::vector<std::string> LocalAddresses6();

} // namespace platform
