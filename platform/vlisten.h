// The listening sockets of a server port (the RFB and the HTTP port alike):
// every address, IPv6 and IPv4 in one dual-stack socket; this machine only,
// 127.0.0.1 and ::1 in two; or the one address the administrator names.
// Where the machine has no IPv6 (the family is missing, or ::1 is), the
// listener falls back to IPv4 with a log line and keeps working.
//
//   ListenScope scope{server->LoopbackOnly(), server->ListenAddress()};
//   std::vector<std::unique_ptr<VSocket>> sockets = OpenListeners(5900, scope, 5, "zebsockconnect");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vsocket.h"

struct ListenScope {
    bool loopbackOnly = false;
    // A numeric IPv4 or IPv6 address ("192.0.2.7", "fd00::1", "fe80::1%eth0");
    // empty for every address. LoopbackOnly wins over an address that is
    // not a loop-back one.
    std::string address;
};

// Bound and listening, all on the same port (port 0: one the system chose
// for the first of them). Empty when the port or the address cannot be had;
// what went wrong is logged under the module's name, and errno tells it
// (EADDRINUSE: the port is taken).
std::vector<std::unique_ptr<VSocket>> OpenListeners(int port, const ListenScope& scope, int backlog,
                                                    const char* module);

// True for text that names one address a listener can be bound to.
bool ListenAddressValid(const std::string& address);

// True for an address in 127.0.0.0/8 or ::1 (and ::ffff:127.x.y.z).
bool LoopbackAddress(const std::string& address);
