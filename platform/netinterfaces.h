// This machine's network interface addresses, as the system lists them: one
// entry per address of every interface, IPv4 and IPv6. The log, the tray
// menu and the HTTP server's host check each pick what they need.
//
//   for (const InterfaceAddress& entry : InterfaceAddresses())
//       if (entry.family == AF_INET && entry.up) use(entry.text);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InterfaceAddress {
    int family = 0;       // AF_INET or AF_INET6
    std::string text;     // dotted quad, or the IPv6 text form
    uint32_t ipv4 = 0;    // AF_INET only: the address, network byte order
    bool up = false;      // the interface is up
};

// Empty when the system cannot list them.
std::vector<InterfaceAddress> InterfaceAddresses();

// An IPv6 address (text form) that other machines may reach: not the
// loop-back, unspecified, link-local (which needs its interface named) or
// IPv4-mapped one.
bool GlobalIPv6(const std::string& text);
