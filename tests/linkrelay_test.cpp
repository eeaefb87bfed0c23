// The emulated link the slow-link benchmark runs over: bytes cross intact,
// no sooner than the round trip allows, and no faster than the link's rate.
// Only lower bounds are checked; a busy machine can make the link slower,
// never faster.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/linkrelay.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server on loop-back that sends back all it receives, for one connection.
class EchoServer {
public:
    EchoServer() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_listen, 1) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }

private:
    void Run() {
        pollfd waiting{m_listen, POLLIN, 0};
        if (poll(&waiting, 1, 10000) <= 0) return;
        const int peer = accept(m_listen, nullptr, nullptr);
        char buffer[8192];
        for (ssize_t got; (got = recv(peer, buffer, sizeof buffer, 0)) > 0;)
            if (send(peer, buffer, size_t(got), MSG_NOSIGNAL) != got) break;
        close(peer);
    }
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

int ConnectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes through the relay to the echo server on a thread of its own
// and reads them back; returns what came back and how long it took.
std::vector<uint8_t> EchoThrough(int port, const std::vector<uint8_t>& bytes, double& seconds) {
    const int fd = ConnectTo(port);
    std::vector<uint8_t> back;
    if (fd < 0) return back;
    const timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto start = Clock::now();
    std::thread writer([&] {
        [[maybe_unused]] const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    });
    uint8_t buffer[8192];
    for (ssize_t got; back.size() < bytes.size() && (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        back.insert(back.end(), buffer, buffer + got);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    close(fd);
    return back;
}

TEST(LinkRelay, DelaysAndPacesBothDirectionsAndKeepsTheBytes) {
    struct Case {
        const char* name;
        double bitsPerSecond, roundTripMs;
        size_t bytes;
    };
    // A few bytes show the delay; 200 kB at 4 Mbit/s (0.4 s each way,
    // overlapping but for one round trip) show the rate.
    const Case cases[] = {{"delay", 100e6, 60, 16}, {"rate", 4e6, 10, 200000}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EchoServer echo;
        ASSERT_NE(echo.Port(), 0);
        testsupport::LinkRelay link({each.bitsPerSecond, each.roundTripMs, 0});
        ASSERT_TRUE(link.Start(echo.Port())) << link.Error();
        std::vector<uint8_t> bytes(each.bytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
        double seconds = 0;
        EXPECT_EQ(EchoThrough(link.Port(), bytes, seconds), bytes);
        const double crossing = double(each.bytes) * 8 / each.bitsPerSecond;
        EXPECT_GE(seconds, crossing + each.roundTripMs / 1000 - 0.002);
        // The counts are final once the relay's threads are done: the last
        // bytes may be read here before the relay counts them.
        link.Stop();
        EXPECT_EQ(link.BytesToServer(), each.bytes);
        EXPECT_EQ(link.BytesToViewer(), each.bytes);
    }
}

}  // namespace
