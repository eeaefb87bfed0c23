/*
 * Exercises VSocket over real loopback connections: whole-buffer reads and writes, time-outs,
 * shutdown, name lookup and peers that go away. Most tests open a Connection, which yields a
 * client and the accepted server end, and then drive the two ends against each other, with a
 * second thread where one end would block. A replacement for send() sits between VSocket and the C
 * library and notes the sizes asked for while recordSends is set.
 */
#include "platform/vsocket.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/zeblog.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfb.h"

// Every send() of this test binary passes through here, so the tests can see
// how VSocket cuts a large buffer into pieces.
namespace {
std::vector<size_t> sendSizes;
// Neither this flag nor sendSizes is locked, so recording may be on only while a single thread
// sends.
bool recordSends = false;
}  // namespace

// A definition in the executable is found before the C library's, so VSocket's calls land here;
// RTLD_NEXT looks up the next definition, the library's own, to do the work.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    // Notes the length requested, not the count the kernel accepted, since the piece limit applies
    // to the request.
    if (recordSends) sendSizes.push_back(length);
    return real(fd, buffer, length, flags);
}

namespace {

// A listening VSocket on a free loopback port and a connected pair.
struct Connection {
    VSocket listener;
    VSocket client;
    std::unique_ptr<VSocket> server;
    int port = 0;

    // One thread is enough: the kernel completes the handshake from the listen queue, so Connect
    // returns before Accept is called.
    bool Open() {
        if (!listener.Create()) return false;
        // The process id spreads the starting ports of test processes running side by side: id
        // 41234 starts at 21234. A taken port makes Bind fail and the loop tries the next one on
        // the same socket.
        for (port = 20000 + getpid() % 20000; port < 65000; ++port)
            if (listener.Bind(port, true)) break;
        if (!listener.Listen() || !client.Create() || !client.Connect("127.0.0.1", port)) return false;
        server.reset(listener.Accept());
        return server != nullptr;
    }
};

TEST(VSocket, ReadExactWaitsForAMessageSplitOverSeveralSegments) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    std::thread writer([&] {
        for (const char* piece : {"ab", "cde", "f"}) {
            connection.client.SendExact(piece, strlen(piece));
            // The pauses let the pieces arrive apart, so that one recv is likely to return fewer
            // than the six bytes wanted and ReadExact has to loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[6];
    ASSERT_TRUE(connection.server->ReadExact(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    // A length of zero succeeds without touching the socket; otherwise this would block, as
    // nothing more is sent.
    EXPECT_TRUE(connection.server->ReadExact(buffer, 0));
    writer.join();
}

TEST(VSocket, PeerClosingMidMessageFailsWithZeroBytesRead) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    std::string log = CaptureLog(4, [&] {
        connection.client.SendExact("abc", 3);
        connection.client.Close();
        // Ten bytes are wanted and three come, so the read gets "abc" first and then meets the end
        // of the stream.
        char buffer[10];
        EXPECT_FALSE(connection.server->ReadExact(buffer, sizeof buffer));
    });
    EXPECT_NE(log.find("vsocket : zero bytes read\n"), std::string::npos) << log;
}

TEST(VSocket, LargeSendGoesInPiecesOfAtMost32767Bytes) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    std::vector<char> data(100000);
    // The values repeat every 256 bytes, which does not divide 32767, so pieces delivered in the
    // wrong order would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    std::vector<char> received(data.size());
    // The reader has to run during the send, because Send blocks once the kernel's buffers are
    // full and nobody empties them.
    std::thread reader([&] { EXPECT_TRUE(connection.server->ReadExact(received.data(), received.size())); });
    sendSizes.clear();
    recordSends = true;
    EXPECT_EQ(connection.client.Send(data.data(), data.size()), 100000);
    recordSends = false;
    reader.join();
    // Three full pieces make 98301 bytes and the remaining 1699 need a fourth. A partly accepted
    // send adds further calls, hence a lower bound.
    EXPECT_GE(sendSizes.size(), 4u);
    for (size_t size : sendSizes) EXPECT_LE(size, 32767u);
    EXPECT_EQ(received, data);
}

TEST(VSocket, ExpiredReceiveTimeOutEndsTheRead) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.server->SetTimeout(100));
    char buffer[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.server->ReadExact(buffer, sizeof buffer));
    // The bound is loose against the 100 ms time-out, so a slow machine passes while a read that
    // ignores the limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(VSocket, ShutdownWakesABlockedAcceptAndThePortIsFreeAtOnce) {
    VSocket listener;
    ASSERT_TRUE(listener.Create());
    int port = 0;
    for (port = 30000 + getpid() % 20000; port < 65000; ++port)
        if (listener.Bind(port, true)) break;
    ASSERT_TRUE(listener.Listen());
    // A non-null marker, so that the null checked at the end must have come from Accept.
    VSocket* accepted = reinterpret_cast<VSocket*>(1);
    std::atomic<pid_t> acceptorId{0};
    std::atomic<bool> returned{false};
    int error = 0;
    std::thread acceptor([&] {
        // Published before the blocking call, as the wait below needs this thread's id to find its
        // entry under /proc.
        acceptorId = gettid();
        accepted = listener.Accept(error);
        returned = true;
    });
    // The system tells which call a thread is blocked in: wait until it is
    // accept itself, so the shutdown below really has a blocked call to end.
    const bool blocked = WaitFor(
        [&] {
            const pid_t id = acceptorId.load();
            std::ifstream state("/proc/self/task/" + std::to_string(id) + "/syscall");
            long number = -1;
            // The file begins with the system call's number while the thread is blocked, but with
            // the word "running" otherwise, which fails to parse as a number and keeps the wait
            // going. An id of 0 means the thread has not started yet.
            return id != 0 && (state >> number) && number == SYS_accept4;
        },
        5000);
    EXPECT_TRUE(blocked) << "the accepting thread never blocked in accept";
    listener.Shutdown();
    if (!WaitFor([&] { return returned.load(); }, 5000)) {
        // A connection ends the wait, so the test fails instead of hanging.
        VSocket rescue;
        EXPECT_TRUE(rescue.Create() && rescue.Connect("127.0.0.1", port));
        acceptor.join();
        delete accepted;
        FAIL() << "shutdown did not wake the blocked accept";
    }
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
    // What ends a listener's loop, unlike a passing shortage.
    EXPECT_FALSE(VSocket::IsTransientAcceptError(error)) << strerror(error);
    EXPECT_TRUE(VSocket::IsTransientAcceptError(EMFILE));
    // Shutdown leaves the descriptor open; Close gives it up before the same port is bound again.
    listener.Close();
    VSocket again;
    ASSERT_TRUE(again.Create());
    EXPECT_TRUE(again.Bind(port, true));
    EXPECT_TRUE(again.Listen());
}

// A listener whose queue is full drops the next connection's packets, as a
// host behind a firewall that drops them would: the system would retry for
// two minutes, a connect with a time limit gives up after it.
TEST(VSocket, ConnectWithATimeLimitGivesUpOnAHostThatNeverAnswers) {
    VSocket listener;
    ASSERT_TRUE(listener.Create());
    // Port 0 lets the system choose, so the number has to be read back with GetSockPort.
    ASSERT_TRUE(listener.Bind(0, true));
    ASSERT_TRUE(listener.Listen(0));
    const int port = listener.GetSockPort();
    // Connections nobody accepts, until one no longer completes.
    std::vector<std::unique_ptr<VSocket>> queued;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        queued.push_back(std::make_unique<VSocket>());
        ASSERT_TRUE(queued.back()->Create());
        // A connect that times out after 300 ms is the sign that the queue is full; the earlier
        // ones succeed although nobody accepts them.
        full = !queued.back()->Connect("127.0.0.1", port, 300);
    }
    ASSERT_TRUE(full) << "the listen queue never filled";
    std::atomic<bool> done{false};
    std::thread attempt([&] {
        VSocket late;
        EXPECT_TRUE(late.Create());
        EXPECT_FALSE(late.Connect("127.0.0.1", port, 500));
        done = true;
    });
    // Far below the system's two minutes, far above the limit.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above waits up to 300 times 100 ms, 30 seconds, against a limit of 500 ms. A
    // failure here must not leave the test early, because destroying an unjoined thread ends the
    // process.
    EXPECT_TRUE(done.load()) << "the connect ignored its time limit";
    attempt.join();
}

TEST(VSocket, ResolveTakesDottedQuadsDirectlyAndRejectsUnknownNames) {
    // Resolve returns network byte order, so the expected value is converted with htonl.
    EXPECT_EQ(VSocket::Resolve("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(VSocket::Resolve("10.1.2.3"), htonl(0x0A010203));
    EXPECT_EQ(VSocket::Resolve("no-such-host.invalid"), 0u);
    VSocket socket;
    ASSERT_TRUE(socket.Create());
    // The name has no IPv4 address, so Connect goes on to try IPv6 and must fail there as well.
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 5900));
}

TEST(VSocket, NamesOfAConnection) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    EXPECT_STREQ(connection.server->GetPeerName(), "127.0.0.1");
    EXPECT_STREQ(connection.server->GetSockName(), "127.0.0.1");
    EXPECT_NE(connection.client.GetSockPort(), 0);
    // Both calls describe the client's end of the connection, seen from either side.
    EXPECT_EQ(connection.server->GetPeerPort(), connection.client.GetSockPort());
    VSocket unconnected;
    // Never created, so it has no descriptor and the query fails before any system call.
    EXPECT_STREQ(unconnected.GetPeerName(), "<unavailable>");
    EXPECT_EQ(unconnected.GetPeerPort(), 0);
}

TEST(VSocket, SendToAVanishedPeerFailsWithoutKillingTheProcess) {
    Connection connection;
    ASSERT_TRUE(connection.Open());
    connection.server->Close();
    std::vector<char> data(1 << 20);
    bool failed = false;
    // The first sends may still succeed into the kernel's buffers before the peer's reset arrives,
    // so up to 20 blocks of 1 MiB are tried. The failure must come back as a return value, with no
    // SIGPIPE ending the process.
    for (int i = 0; i < 20 && !failed; ++i) failed = !connection.client.SendExact(data.data(), data.size());
    EXPECT_TRUE(failed);
}

}  // namespace
