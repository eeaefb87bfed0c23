#include "platform/vsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/zeblog.h"

namespace {

// Upper limit for one send() call. If each call takes its whole piece, 100000 bytes go out as
// three pieces of 32767 and one of 1699.
constexpr size_t MaxSendPiece = 32767;

// A viewer that vanishes must end its connection, not the process.
struct IgnoreSigpipe {
    // Runs during static initialisation and holds for the whole process, so it also covers writes
    // that do not pass MSG_NOSIGNAL as Send does.
    IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

bool SetIntOption(int handle, int level, int option, int value) {
    return setsockopt(handle, level, option, &value, sizeof value) == 0;
}

// An IPv4 viewer reaching a dual-stack listener arrives as ::ffff:a.b.c.d;
// it is shown, filtered and counted as the IPv4 address it is, so that its
// log lines and host patterns are those of an IPv4 listener.
const char* AddressText(const sockaddr_storage& address) {
    thread_local char text[INET6_ADDRSTRLEN];
    const char* written = nullptr;
    if (address.ss_family == AF_INET) {
        written = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ipv6))
            written = inet_ntop(AF_INET, &ipv6.s6_addr[12], text, sizeof text);
        else
            written = inet_ntop(AF_INET6, &ipv6, text, sizeof text);
    }
    return written ? text : "<unavailable>";
}

int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// Fills address through getpeername or getsockname; false when the socket is
// closed, the call fails, or the address is of neither IP family.
bool QueryAddress(int handle, int (*query)(int, sockaddr*, socklen_t*), sockaddr_storage& address) {
    socklen_t length = sizeof address;
    return handle >= 0 && query(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

bool ConnectRetried(int handle, const sockaddr* address, socklen_t length) {
    int result;
    do {
        result = connect(handle, address, length);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

// The connection is made without blocking and waited for with poll, so
// that a host that drops the packets holds the caller only so long.
bool ConnectWithin(int handle, const sockaddr* address, socklen_t length, int timeoutMs) {
    if (timeoutMs <= 0) return ConnectRetried(handle, address, length);
    const int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = connect(handle, address, length) == 0;
    // Interrupted, a non-blocking connect goes on by itself.
    if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
        pollfd watched{handle, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&watched, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t size = sizeof error;
        connected = ready == 1 && getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    fcntl(handle, F_SETFL, flags);
    return connected;
}

}  // namespace

VSocket::~VSocket() {
    Close();
}

bool VSocket::Create() {
    return Create(AF_INET);
}

bool VSocket::Create(int family) {
    Close();
    m_socket = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        const int error = errno;
        theLog.Print(4, "vsocket : socket error %d\n", error);
        errno = error;  // the caller may want to know why
        return false;
    }
    return SetIntOption(m_socket, SOL_SOCKET, SO_REUSEADDR, 1) &&
           SetIntOption(m_socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool VSocket::Close() {
    if (m_socket >= 0) {
        theLog.Print(10, "vsocket : closing socket\n");
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_socket = -1;
    }
    m_layer.reset();
    return true;
}

bool VSocket::Shutdown() {
    if (m_socket >= 0) {
        theLog.Print(10, "vsocket : shutdown socket\n");
        // shutdown() wakes every thread blocked in accept() or recv() on the
        // socket; the handle stays valid until Close().
        shutdown(m_socket, SHUT_RDWR);
    }
    return true;
}

bool VSocket::Bind(int port, bool loopbackOnly) {
    if (m_socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    return bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool VSocket::BindAddress(const sockaddr* address, unsigned length, bool ipv6Only) {
    if (m_socket < 0) return false;
    // IPV6_V6ONLY decides whether an IPv6 socket takes IPv4 viewers as well;
    // the system's default for it is a setting of its own, so it is always set.
    if (address->sa_family == AF_INET6 && !SetIntOption(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only ? 1 : 0))
        return false;
    return bind(m_socket, address, socklen_t(length)) == 0;
}

bool VSocket::Listen(int backlog) {
    return m_socket >= 0 && listen(m_socket, backlog) == 0;
}

VSocket* VSocket::Accept() {
    int error = 0;
    return Accept(error);
}

VSocket* VSocket::Accept(int& error) {
    error = 0;
    if (m_socket < 0) {
        error = EBADF;
        return nullptr;
    }
    int handle;
    do {
        handle = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        error = errno;
        return nullptr;
    }
    SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
    return new VSocket(handle);
}

bool VSocket::IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool VSocket::IsTransientAcceptError(int error) {
    switch (error) {
    // A connection reset or refused (by a firewall rule) before it was taken.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Linux hands network errors already pending on the new connection to accept.
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ETIMEDOUT:
        return true;
    default:
        return IsResourceShortage(error);
    }
}

uint32_t VSocket::Resolve(const char* host) {
    if (!host) return 0;
    in_addr numeric{};
    // Dotted quads are parsed here, so they need no name lookup.
    if (inet_pton(AF_INET, host, &numeric) == 1) return numeric.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return 0;
    uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return address;
}

bool VSocket::Connect(const char* host, int port, int timeoutMs) {
    if (m_socket < 0) return false;
    uint32_t resolved = Resolve(host);
    if (resolved == 0) return ConnectIPv6(host, port, timeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = resolved;
    return ConnectWithin(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address, timeoutMs);
}

// A host with no IPv4 address may still have an IPv6 one ("::1", or a name
// with only an AAAA record). The socket is remade for that family under the
// same descriptor, so whoever holds Handle() keeps a valid one.
bool VSocket::ConnectIPv6(const char* host, int port, int timeoutMs) {
    if (!host) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    sockaddr_in6 address{};
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin6_port = htons(uint16_t(port));
    const int handle = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return false;
    SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
    const bool replaced = dup3(handle, m_socket, O_CLOEXEC) >= 0;
    close(handle);
    return replaced && ConnectWithin(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address, timeoutMs);
}

const char* VSocket::GetPeerName() {
    sockaddr_storage address{};
    if (!QueryAddress(m_socket, getpeername, address)) return "<unavailable>";
    return AddressText(address);
}

const char* VSocket::GetSockName() {
    sockaddr_storage address{};
    if (!QueryAddress(m_socket, getsockname, address)) return "<unavailable>";
    return AddressText(address);
}

int VSocket::GetPeerPort() {
    sockaddr_storage address{};
    if (!QueryAddress(m_socket, getpeername, address)) return 0;
    return PortOf(address);
}

int VSocket::GetSockPort() {
    sockaddr_storage address{};
    if (!QueryAddress(m_socket, getsockname, address)) return 0;
    return PortOf(address);
}

std::string VSocket::EndpointText(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool VSocket::SetTimeout(unsigned milliseconds) {
    m_timeoutMs = milliseconds;
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int VSocket::Send(const void* buffer, size_t length) {
    const char* bytes = static_cast<const char*>(buffer);
    size_t sent = 0;
    while (sent < length) {
        size_t piece = length - sent < MaxSendPiece ? length - sent : MaxSendPiece;
        ssize_t result = m_layer ? m_layer->Write(bytes + sent, piece) : send(m_socket, bytes + sent, piece, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        // An expired send time-out (EAGAIN) ends the connection like any error.
        if (result <= 0) return int(result);
        sent += size_t(result);
        m_bytesSent.fetch_add(uint64_t(result), std::memory_order_relaxed);
    }
    return int(length);
}

bool VSocket::SendExact(const void* buffer, size_t length) {
    // Send returns either the full length or the failing result, so one comparison is enough. The
    // call is virtual: a subclass that overrides only Send is still used here.
    return Send(buffer, length) == int(length);
}

long VSocket::UnsentBytes() const {
    int unsent = 0;
    if (m_socket < 0 || ioctl(m_socket, SIOCOUTQ, &unsent) != 0) return -1;
    return unsent;
}

bool VSocket::PeerClosed() {
    if (m_socket < 0) return true;
    pollfd watched{m_socket, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        // A zero time-out makes this a look at the present state, never a wait.
        ready = poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // A hang-up wins over unread data: the answer is true even if bytes from the peer are still
    // waiting.
    if (watched.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return true;
    char probe;
    // MSG_PEEK leaves the byte for the next real read. A result of 0 is the orderly end of the
    // stream; EAGAIN only means that nothing is there yet.
    const ssize_t got = recv(m_socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool VSocket::ReadExact(void* buffer, size_t length) {
    if (m_layer) return ReadThroughLayer(buffer, length);
    char* bytes = static_cast<char*>(buffer);
    size_t received = 0;
    while (received < length) {
        ssize_t result = recv(m_socket, bytes + received, length - received, 0);
        if (result == 0) {
            theLog.Print(4, "vsocket : zero bytes read\n");
            return false;
        }
        if (result < 0) {
            if (errno == EINTR) continue;
            // An expired SO_RCVTIMEO also reports EAGAIN here; it must end the
            // connection, or the handshake and idle time-outs could never fire.
            theLog.Print(4, "vsocket : socket error %d\n", errno);
            return false;
        }
        received += size_t(result);
    }
    return true;
}

bool VSocket::ReadThroughLayer(void* buffer, size_t length) {
    char* bytes = static_cast<char*>(buffer);
    const auto deadline = m_timeoutMs == 0 ? VSocketLayer::Deadline::max()
                                           : std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    for (size_t received = 0; received < length;) {
        const long result = m_layer->Read(bytes + received, length - received, deadline);
        if (result <= 0) {
            theLog.Print(4, "vsocket : secure read ended\n");
            return false;
        }
        received += size_t(result);
    }
    return true;
}

DescriptorReserve::~DescriptorReserve() {
    Give();
}

void DescriptorReserve::Take() {
    if (m_handle < 0) m_handle = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void DescriptorReserve::Give() {
    if (m_handle < 0) return;
    close(m_handle);
    m_handle = -1;
}

bool DescriptorReserve::ShedPending(VSocket& listener) {
    if (listener.m_socket < 0) return false;
    pollfd waiting{listener.m_socket, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) {
        Take();
        return false;
    }
    Give();
    int error = 0;
    VSocket* connection = listener.Accept(error);
    const bool shed = connection != nullptr;
    delete connection;  // closes it: the peer sees the connection end
    Take();
    return shed;
}
