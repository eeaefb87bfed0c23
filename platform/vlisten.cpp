#include "platform/vlisten.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/zeblog.h"

namespace {

// With port 0 the IPv6 loop-back socket takes the port the IPv4 one was
// given, which another program may hold on ::1; a fresh pair is tried then.
constexpr int LoopbackPairAttempts = 8;

using Sockets = std::vector<std::unique_ptr<VSocket>>;

sockaddr_in IPv4(uint32_t hostOrder, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(hostOrder);
    return address;
}

sockaddr_in6 IPv6(const in6_addr& bytes, int port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    address.sin6_addr = bytes;
    return address;
}

// Errors that say this machine has no IPv6 to listen on, rather than that
// the port is taken.
bool NoIPv6(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPFNOSUPPORT || error == EPROTONOSUPPORT;
}

// One bound and listening socket; errno tells why when it is null (kept
// past the closing of the failed socket, which may log).
std::unique_ptr<VSocket> Open(const sockaddr* address, socklen_t length, bool ipv6Only, int backlog) {
    auto socket = std::make_unique<VSocket>();
    if (socket->Create(address->sa_family) && socket->BindAddress(address, length, ipv6Only) &&
        socket->Listen(backlog))
        return socket;
    const int error = errno;
    socket.reset();
    errno = error;
    return nullptr;
}

// A dotted quad, or an IPv6 address (with a zone where it needs one). The
// old short forms of IPv4 ("192.0.2" for 192.0.0.2) are refused: written
// by hand they are mostly a typing mistake.
bool Numeric(const std::string& text, sockaddr_storage& address, socklen_t& length) {
    in_addr ipv4{};
    if (text.find(':') == std::string::npos && inet_pton(AF_INET, text.c_str(), &ipv4) != 1) return false;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

Sockets OpenEverywhere(int port, int backlog, const char* module) {
    Sockets sockets;
    const sockaddr_in6 any = IPv6(in6addr_any, port);
    if (auto socket = Open(reinterpret_cast<const sockaddr*>(&any), sizeof any, false, backlog)) {
        sockets.push_back(std::move(socket));
        return sockets;
    }
    const int error = errno;
    if (!NoIPv6(error)) return sockets;
    theLog.Print(0, "%s : no IPv6 on this machine (%s) - listening on IPv4 only\n", module, strerror(error));
    const sockaddr_in ipv4 = IPv4(INADDR_ANY, port);
    if (auto socket = Open(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4, true, backlog))
        sockets.push_back(std::move(socket));
    return sockets;
}

Sockets OpenLoopbackPair(int port, int backlog, const char* module) {
    Sockets sockets;
    const sockaddr_in ipv4 = IPv4(INADDR_LOOPBACK, port);
    auto first = Open(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4, true, backlog);
    if (!first) return sockets;
    const sockaddr_in6 ipv6 = IPv6(in6addr_loopback, first->GetSockPort());
    auto second = Open(reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6, true, backlog);
    const int error = errno;
    sockets.push_back(std::move(first));
    if (second) {
        sockets.push_back(std::move(second));
    } else if (NoIPv6(error)) {
        theLog.Print(0, "%s : no IPv6 loop-back address (%s) - listening on 127.0.0.1 only\n", module,
                     strerror(error));
    } else {
        sockets.clear();
        errno = error;
    }
    return sockets;
}

Sockets OpenLoopback(int port, int backlog, const char* module) {
    for (int attempt = 1;; ++attempt) {
        Sockets sockets = OpenLoopbackPair(port, backlog, module);
        if (!sockets.empty() || port != 0 || errno != EADDRINUSE || attempt == LoopbackPairAttempts) return sockets;
    }
}

Sockets OpenAt(const std::string& text, int port, int backlog, const char* module) {
    Sockets sockets;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!Numeric(text, address, length)) {
        theLog.Print(0, "%s : ListenAddress \"%s\" is no numeric IPv4 or IPv6 address - not listening\n", module,
                     text.c_str());
        errno = EINVAL;
        return sockets;
    }
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(uint16_t(port));
    if (auto socket = Open(reinterpret_cast<const sockaddr*>(&address), length, true, backlog)) {
        sockets.push_back(std::move(socket));
        return sockets;
    }
    const int error = errno;
    if (error == EADDRNOTAVAIL)
        theLog.Print(0, "%s : ListenAddress %s is no address of this machine - not listening\n", module, text.c_str());
    errno = error;
    return sockets;
}

}  // namespace

std::vector<std::unique_ptr<VSocket>> OpenListeners(int port, const ListenScope& scope, int backlog,
                                                    const char* module) {
    if (!scope.address.empty()) {
        if (!scope.loopbackOnly || LoopbackAddress(scope.address))
            return OpenAt(scope.address, port, backlog, module);
        theLog.Print(0, "%s : LoopbackOnly is set - ListenAddress %s is not used\n", module, scope.address.c_str());
    }
    return scope.loopbackOnly ? OpenLoopback(port, backlog, module) : OpenEverywhere(port, backlog, module);
}

bool ListenAddressValid(const std::string& address) {
    sockaddr_storage bytes{};
    socklen_t length = 0;
    return Numeric(address, bytes, length);
}

bool LoopbackAddress(const std::string& text) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!Numeric(text, address, length)) return false;
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&ipv6) || (IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[12] == 127);
}
