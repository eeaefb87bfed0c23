// Outgoing connections to viewers that wait in listen mode: the address
// forms the user may give, and the connection itself. The command line
// ("quirn -connect") and the "Add New Client" dialog share both, so they
// accept the same text.
//
//   if (auto target = ParseOutgoingTarget("viewer:1")) ConnectOutgoing(server, *target);
#pragma once

#include <optional>
#include <string>

class zebServer;

struct zebOutgoingTarget {
    std::string host;
    int port = 0;
};

// A listening viewer's default port; "host:n" with n below 100 means 5500 + n.
constexpr int ListeningViewerPort = 5500;

// "host" (port 5500), "host:display" (below 100, port 5500 + display),
// "host:port", "host::port" (always a port), and the same with an IPv6
// address in brackets ("[::1]:2", "[::1]::5999"). Blanks around the text do
// not count. Nothing when the text has no host, a number is malformed or the
// port is not 1-65535.
std::optional<zebOutgoingTarget> ParseOutgoingTarget(const std::string& text);

// Connects (IPv4 or IPv6) and hands the connection to the server as an
// authenticated outgoing client; false when nobody could be reached there.
bool ConnectOutgoing(zebServer* server, const zebOutgoingTarget& target);
// How long a viewer that does not answer is waited for.
constexpr int OutgoingConnectTimeoutMs = 10000;
