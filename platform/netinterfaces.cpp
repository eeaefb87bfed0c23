#include "platform/netinterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<InterfaceAddress> InterfaceAddresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        InterfaceAddress address;
        address.family = entry->ifa_addr->sa_family;
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        const void* bytes = nullptr;
        if (address.family == AF_INET) {
            const in_addr& ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            address.ipv4 = ipv4.s_addr;
            bytes = &ipv4;
        } else if (address.family == AF_INET6) {
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (!bytes || !inet_ntop(address.family, bytes, text, sizeof text)) continue;
        address.text = text;
        found.push_back(std::move(address));
    }
    freeifaddrs(interfaces);
    return found;
}

bool GlobalIPv6(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
    return !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_UNSPECIFIED(&address) &&
           !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_V4MAPPED(&address);
}
