// Whether a request's Host header names this machine. A browser page from
// a foreign site can make its own host name resolve to one of our addresses
// (DNS rebinding); its requests then carry that foreign name in both Origin
// and Host and pass any check of one against the other. Holding Host to the
// names this machine really has closes that door.
//
//   if (!zebHostNamesThisMachine(host, zebThisMachineNames())) refuse();
#pragma once

#include <string>
#include <string_view>
#include <vector>

// host: a name or address with or without ":port", IPv6 in brackets.
// "localhost" and every loopback address (127.0.0.0/8, ::1) always count;
// otherwise the name must be one of machineNames (lower case, addresses in
// their usual text form).
bool zebHostNamesThisMachine(std::string_view host, const std::vector<std::string>& machineNames);

// The host name with and without its domain, and the address of every
// network interface, looked up now: addresses come and go.
std::vector<std::string> zebThisMachineNames();
