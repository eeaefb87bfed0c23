// Bad input during and after the TLS handshake: each ends only its own
// connection, within the handshake deadline, while a viewer already
// connected over TLS keeps receiving the exact picture.
#include "server/zebclient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/vsocket_tls.h"
#include "server/zebsecurity.h"
#include "tests/support/tlscredentials.h"
#include "tests/support/zebclient_testsupport.h"
#include "tests/viewer/testviewer.h"

using namespace testsupport;

namespace {

constexpr char Password[] = "secret";
constexpr char V38[] = "RFB 003.008\n";

// The first flight of a real client: its ClientHello record, taken from a
// handshake over a socket pair that is then cut.
std::vector<uint8_t> RealClientHello(bool anonymous) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    std::thread client([&pair, anonymous] {
        std::string error;
        viewer::ViewerTls::Start(pair[0], anonymous, viewer::ViewerTls::DefaultPriorities(anonymous), 5000, error);
    });
    std::vector<uint8_t> record(5);
    size_t have = 0;
    while (have < record.size()) {
        const ssize_t got = recv(pair[1], record.data() + have, record.size() - have, 0);
        if (got <= 0) break;
        have += size_t(got);
        if (have == 5) record.resize(5 + (size_t(record[3]) << 8 | record[4]));
    }
    shutdown(pair[1], SHUT_RDWR);
    client.join();
    close(pair[0]);
    close(pair[1]);
    return record;
}

class TlsAttackTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        const std::shared_ptr<const VSocketTlsCredentials> credentials = testsupport::TestTlsCredentials();
        ASSERT_TRUE(credentials);
        zebSecuritySettings settings;
        settings.credentials = credentials;
        m_server->SetSecurity(settings);
        m_server->SetHandshakeTimeout(1500);
        SetPassword(Password);
        Listen();
        ASSERT_TRUE(m_watcher.Connect("127.0.0.1", m_port));
        viewer::TestViewer::Options options;
        options.version = V38;
        options.password = Password;
        ASSERT_TRUE(m_watcher.Handshake(options)) << m_watcher.Error();
        ASSERT_TRUE(m_watcher.Encrypted());
        ASSERT_TRUE(m_watcher.SetEncodings({viewer::EncodingZRLE}));
        ExpectWatcherPicture();
    }

    void ExpectWatcherPicture() {
        ASSERT_TRUE(m_watcher.RequestFullUpdate(false));
        ASSERT_TRUE(m_watcher.WaitForUpdate(10000)) << m_watcher.Error();
        for (int y = 0; y < ScreenHeight; ++y)
            for (int x = 0; x < ScreenWidth; ++x)
                ASSERT_EQ(m_watcher.Decoder().Rgb(x, y), PicturePixel(x, y)) << x << "," << y;
    }

    // A connection that has agreed on anonymous TLS and must now begin it.
    void ReachTls(viewer::TestViewer& attacker) {
        ASSERT_TRUE(attacker.Connect("127.0.0.1", m_port));
        ASSERT_TRUE(attacker.ReadServerVersion() && attacker.SendVersion(V38) && attacker.ReadSecurityTypes());
        ASSERT_TRUE(attacker.ChooseSecurityType(zebsecurity::Tls));
        ASSERT_TRUE(attacker.NegotiateTlsSubtype(zebsecurity::AnonymousChallenge)) << attacker.Error();
    }

    // The attacker's connection is over and nothing of it is left, while
    // the watcher is still served.
    void ExpectOnlyTheAttackerEnded(viewer::TestViewer& attacker) {
        EXPECT_TRUE(attacker.WaitForClose(10000));
        EXPECT_TRUE(WaitForCounts(1, 0));
        ExpectWatcherPicture();
    }

    viewer::TestViewer m_watcher;
};

TEST_F(TlsAttackTest, GarbageInsteadOfAClientHello) {
    for (const std::string& garbage : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(600, '\xff'),
                                      std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)}) {
        viewer::TestViewer attacker;
        ReachTls(attacker);
        ASSERT_TRUE(attacker.SendRaw(garbage.data(), garbage.size()));
        ExpectOnlyTheAttackerEnded(attacker);
    }
    EXPECT_TRUE(m_log.WaitFor("refused: TLS handshake failed"));
}

// A real ClientHello cut in its record header, after it, in the middle,
// one byte short and whole: the server waits for the rest, sees the end of
// the stream and gives up on that connection alone.
TEST_F(TlsAttackTest, HandshakeCutShort) {
    const std::vector<uint8_t> hello = RealClientHello(true);
    ASSERT_GT(hello.size(), 50u);
    for (const size_t cut : {size_t(1), size_t(5), hello.size() / 2, hello.size() - 1, hello.size()}) {
        SCOPED_TRACE(cut);
        viewer::TestViewer attacker;
        ReachTls(attacker);
        ASSERT_TRUE(attacker.SendRaw(hello.data(), cut));
        attacker.ShutdownWrite();
        ExpectOnlyTheAttackerEnded(attacker);
    }
}

// Forwards everything the server sends to the client, and the client's
// records to the server until `keep` of them have gone; then half-closes
// towards the server. True when it cut the handshake, false when the whole
// handshake passed in fewer records.
bool RelayRecords(int server, int client, int keep, const std::atomic<bool>& clientDone) {
    std::vector<uint8_t> pending;
    int passed = 0;
    while (!clientDone) {
        pollfd watched[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(watched, 2, 100) < 0) return false;
        uint8_t bytes[8192];
        if (watched[0].revents) {
            const ssize_t got = recv(server, bytes, sizeof bytes, 0);
            if (got <= 0) return false;
            send(client, bytes, size_t(got), MSG_NOSIGNAL);
        }
        if (!watched[1].revents) continue;
        const ssize_t got = recv(client, bytes, sizeof bytes, 0);
        if (got <= 0) return false;
        pending.insert(pending.end(), bytes, bytes + got);
        while (pending.size() >= 5) {
            const size_t record = 5 + (size_t(pending[3]) << 8 | pending[4]);
            if (pending.size() < record) break;
            if (passed == keep) {
                shutdown(server, SHUT_WR);
                return true;
            }
            send(server, pending.data(), record, MSG_NOSIGNAL);
            pending.erase(pending.begin(), pending.begin() + long(record));
            ++passed;
        }
    }
    return false;
}

// A real client's handshake, cut after each of its records in turn: every
// cut ends that connection alone; the last round passes the whole of it.
TEST_F(TlsAttackTest, HandshakeCutAtEveryRecordOfTheClient) {
    int rounds = 0;
    for (int keep = 1; keep < 20; ++keep) {
        SCOPED_TRACE(keep);
        viewer::TestViewer attacker;
        ReachTls(attacker);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::atomic<bool> clientDone{false};
        std::thread client([&pair, &clientDone] {
            std::string error;
            viewer::ViewerTls::Start(pair[0], true, viewer::ViewerTls::DefaultPriorities(true), 10000, error);
            clientDone = true;
        });
        const bool cut = RelayRecords(attacker.Handle(), pair[1], keep, clientDone);
        shutdown(pair[1], SHUT_RDWR);
        client.join();
        close(pair[0]);
        close(pair[1]);
        if (!cut) break;
        ++rounds;
        ExpectOnlyTheAttackerEnded(attacker);
    }
    // ClientHello, then the key exchange, ChangeCipherSpec and Finished.
    EXPECT_GE(rounds, 3);
}

// A viewer that sends its ClientHello and then nothing, or drips it a byte
// at a time, holds its slot no longer than the handshake deadline.
TEST_F(TlsAttackTest, StallAndDripEndAtTheHandshakeDeadline) {
    const std::vector<uint8_t> hello = RealClientHello(true);
    {
        viewer::TestViewer attacker;
        ReachTls(attacker);
        ASSERT_TRUE(attacker.SendRaw(hello.data(), hello.size()));
        ExpectOnlyTheAttackerEnded(attacker);
    }
    viewer::TestViewer attacker;
    ReachTls(attacker);
    // 20 ms a byte: the whole hello would take several times the deadline.
    size_t sent = 0;
    while (sent < hello.size() && attacker.SendRaw(&hello[sent], 1)) {
        ++sent;
        pollfd watched{attacker.Handle(), POLLIN, 0};
        if (poll(&watched, 1, 20) == 1) break;  // the server has closed it
    }
    EXPECT_LT(sent, hello.size());
    ExpectOnlyTheAttackerEnded(attacker);
}

// Renegotiation is refused by ending the session; a record larger than TLS
// allows ends it too. Both after a complete handshake, inside TLS.
TEST_F(TlsAttackTest, RenegotiationAndAHugeRecordEndTheSession) {
    for (const bool renegotiate : {true, false}) {
        SCOPED_TRACE(renegotiate);
        viewer::TestViewer attacker;
        ASSERT_TRUE(attacker.Connect("127.0.0.1", m_port));
        viewer::TestViewer::Options options;
        options.version = V38;
        options.password = Password;
        options.tlsSubtype = zebsecurity::AnonymousChallenge;  // TLS 1.2, which has renegotiation
        ASSERT_TRUE(attacker.Handshake(options)) << attacker.Error();
        ASSERT_EQ(attacker.Result().tlsVersion, "TLS1.2");
        ASSERT_TRUE(WaitForCounts(2, 0));
        if (renegotiate) {
            EXPECT_FALSE(attacker.Tls()->Renegotiate());
        } else {
            std::vector<uint8_t> record{0x17, 0x03, 0x03, 0xff, 0xff};
            record.resize(5 + 0xffff, 0x41);
            send(attacker.Handle(), record.data(), record.size(), MSG_NOSIGNAL);
        }
        ExpectOnlyTheAttackerEnded(attacker);
    }
    EXPECT_TRUE(m_log.WaitFor("vsocket : renegotiation refused - connection closed\n"));
}

// Many handshakes at once: the pre-authentication share turns some away,
// the rest finish; the watcher sees none of it. (Those the listener's
// backlog holds back reach the server late or time out on the viewer's
// side; neither is a failure of the server.)
TEST_F(TlsAttackTest, TwoHundredHandshakesAtOnce) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.emplace_back([this, &admitted] {
            viewer::TestViewer viewer;
            viewer.SetReadTimeout(20000);
            if (!viewer.Connect("127.0.0.1", m_port)) return;
            viewer::TestViewer::Options options;
            options.version = V38;
            options.password = Password;
            options.tlsSubtype = zebsecurity::AnonymousChallenge;
            if (viewer.Handshake(options)) ++admitted;
        });
    }
    for (std::thread& thread : crowd) thread.join();
    EXPECT_GT(admitted.load(), 0);
    EXPECT_TRUE(WaitForCounts(1, 0));
    ExpectWatcherPicture();
}

}  // namespace
