#include "tests/support/linkrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// What one packet on the line carries: the payload of a full Ethernet frame.
constexpr size_t PacketBytes = 1448;
// The relay's own socket buffers: small, so that what waits to cross the
// link waits in the bottleneck (or in the sender), not hidden in the relay.
constexpr int RelayBufferBytes = 16 * 1024;
// Longest wait between looks at the stop flag.
constexpr int PollMs = 50;

struct Packet {
    std::vector<uint8_t> bytes;
    Clock::time_point arrival;
};

void SetBuffers(int socket) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &RelayBufferBytes, sizeof RelayBufferBytes);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &RelayBufferBytes, sizeof RelayBufferBytes);
    const int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(int socket, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent, length -= size_t(sent);
    }
    return true;
}

}  // namespace

LinkRelay::LinkRelay(const Link& link) : m_link(link) {
    m_queueBytes = link.queueBytes;
    if (m_queueBytes == 0)
        m_queueBytes = std::max<size_t>(32 * PacketBytes, size_t(link.bitsPerSecond / 8 * link.roundTripMs / 1000));
}

LinkRelay::~LinkRelay() { Stop(); }

bool LinkRelay::Start(int serverPort) {
    m_serverPort = serverPort;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return m_error = std::strerror(errno), false;
    // Set before listening, so that the accepted socket has them from the start.
    SetBuffers(m_listen);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_error = std::string("relay: cannot listen: ") + std::strerror(errno);
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void LinkRelay::Stop() {
    m_stop = true;
    // A direction blocked in sending to a peer that reads no more wakes up.
    {
        const std::lock_guard<std::mutex> lock(m_socketsLock);
        for (const int socket : {m_viewerSocket, m_serverSocket})
            if (socket >= 0) shutdown(socket, SHUT_RDWR);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
}

void LinkRelay::Serve() {
    int viewer = -1;
    while (!m_stop && viewer < 0) {
        pollfd waiting{m_listen, POLLIN, 0};
        if (poll(&waiting, 1, PollMs) > 0) viewer = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (viewer < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetBuffers(server);
    const sockaddr_in address = Loopback(m_serverPort);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(viewer);
        if (server >= 0) close(server);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_socketsLock);
        m_viewerSocket = viewer, m_serverSocket = server;
        // Stop() may have come before the sockets were known.
        if (m_stop) shutdown(viewer, SHUT_RDWR), shutdown(server, SHUT_RDWR);
    }
    std::thread upstream([&] { Pump(viewer, server, m_toServer); });
    Pump(server, viewer, m_toViewer);
    upstream.join();
    // Under the lock, so that Stop() never shuts down a number reused since.
    const std::lock_guard<std::mutex> lock(m_socketsLock);
    m_viewerSocket = -1, m_serverSocket = -1;
    close(viewer);
    close(server);
}

// Carries one direction: reads while the bottleneck has room, gives each
// packet its time to leave at the link's rate and its arrival half a round
// trip later, and writes out what has arrived. The end of the stream is
// passed on once everything before it has crossed.
void LinkRelay::Pump(int from, int to, std::atomic<uint64_t>& delivered) {
    const double secondsPerByte = 8.0 / m_link.bitsPerSecond;
    const auto oneWay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(m_link.roundTripMs / 2));
    std::deque<Packet> line;
    Clock::time_point lastDeparture = Clock::now();
    bool sourceOpen = true;
    std::vector<uint8_t> buffer(64 * 1024);
    while (!m_stop) {
        auto now = Clock::now();
        while (!line.empty() && line.front().arrival <= now) {
            if (!SendAll(to, line.front().bytes.data(), line.front().bytes.size())) return;
            delivered += line.front().bytes.size();
            line.pop_front();
        }
        if (!sourceOpen && line.empty()) {
            shutdown(to, SHUT_WR);
            return;
        }
        // Bytes still waiting to leave the bottleneck.
        const double waiting = std::max(0.0, std::chrono::duration<double>(lastDeparture - now).count()) /
                               secondsPerByte;
        // Read only with room for a whole packet: reading the last few bytes
        // of room again and again would cut the stream into tiny packets.
        const bool room = sourceOpen && waiting + PacketBytes <= double(m_queueBytes);
        int timeoutMs = PollMs;
        if (!line.empty()) {
            const auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(line.front().arrival - now);
            timeoutMs = int(std::clamp<int64_t>(untilNext.count(), 0, PollMs));
        }
        pollfd readable{from, short(room ? POLLIN : 0), 0};
        const int ready = poll(&readable, 1, timeoutMs);
        if (ready <= 0 || !room || !(readable.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t wanted = std::min(buffer.size(), m_queueBytes - size_t(waiting));
        const ssize_t got = recv(from, buffer.data(), wanted, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            sourceOpen = false;
            continue;
        }
        now = Clock::now();
        for (size_t offset = 0; offset < size_t(got); offset += PacketBytes) {
            const size_t size = std::min(PacketBytes, size_t(got) - offset);
            lastDeparture = std::max(now, lastDeparture) +
                            std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(size) * secondsPerByte));
            line.push_back({std::vector<uint8_t>(buffer.begin() + long(offset), buffer.begin() + long(offset + size)),
                            lastDeparture + oneWay});
        }
    }
    // Stopped: unblock the other direction, whose peer may be waiting on us.
    shutdown(to, SHUT_RDWR);
    shutdown(from, SHUT_RDWR);
}

}  // namespace testsupport
