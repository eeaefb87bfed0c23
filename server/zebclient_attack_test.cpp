// What an attacker's connection can do to a running server: each attack
// ends (or outlasts) only the attacker's connection, and a viewer that was
// there first still receives the correct picture afterwards. Malformed
// messages and refused formats have their own tables in zebclient_test.cpp.
#include "server/zebclient.h"

#include <gtest/gtest.h>

#include "tests/support/zebclient_testsupport.h"

using namespace testsupport;

namespace {

constexpr char Password[] = "secret";

class AttackTest;

struct AttackCase {
    const char* name;
    void (*attack)(AttackTest& test);
};

void PrintTo(const AttackCase& c, std::ostream* out) {
    *out << c.name;
}

class AttackTest : public ServerFixture, public ::testing::WithParamInterface<AttackCase> {
public:
    zebServer& Server() { return *m_server; }
    int Port() const { return m_port; }
    testsupport::LogCapture& Log() { return m_log; }
    bool WaitForAttackerGone() { return WaitForCounts(1, 0); }
};

// The viewer's side of the handshake, cut after every byte: the version,
// then the challenge response.
void CutHandshakes(AttackTest& test) {
    const std::string version = "RFB 003.003\n";
    for (size_t cut = 0; cut < 12 + 16; ++cut) {
        Viewer attacker(test.Port());
        ASSERT_EQ(attacker.Read(12).size(), 12u);
        ASSERT_TRUE(attacker.Send(version.substr(0, std::min(cut, version.size()))));
        if (cut >= 12) {
            ASSERT_EQ(attacker.Read(4 + 16).size(), 20u);  // security type 2, challenge
            ASSERT_TRUE(attacker.Send(std::vector<uint8_t>(cut - 12, 0)));
        }
        attacker.Close();
        ASSERT_TRUE(test.WaitForAttackerGone()) << "cut after " << cut << " bytes";
        // Unfinished attempts soon block the address; that has its own tests.
        test.Server().ClearConnectAttempts("127.0.0.1");
    }
}

// One byte now and then: a time-out per receive would never fire. The
// version is never completed, so nothing but the deadline for the whole
// handshake can end the connection while the bytes still come; after the
// last byte a time-out per receive would end it too, which proves nothing.
void Slowloris(AttackTest& test) {
    test.Server().SetHandshakeTimeout(400);
    Viewer attacker(test.Port());
    ASSERT_EQ(attacker.Read(12).size(), 12u);
    const std::string partial = "RFB 003.003";  // one byte short
    bool closedWhileTrickling = false;
    for (char c : partial) {
        // Each pause ends early when the server closes the connection, as
        // nothing else can arrive before the version is complete.
        if (!attacker.Silent(200) || !attacker.Send(&c, 1)) {
            closedWhileTrickling = true;
            break;
        }
    }
    EXPECT_TRUE(closedWhileTrickling) << "the handshake has no deadline of its own";
    EXPECT_TRUE(attacker.ClosedByServer());
    EXPECT_TRUE(test.WaitForAttackerGone());
}

constexpr char Evicted[] = "zebserver : too many unauthenticated connections - closing the oldest";

// Every free slot taken by connections that never say a word; a viewer
// that knows the password still gets in at once.
void IdleFlood(AttackTest& test) {
    std::vector<std::unique_ptr<Viewer>> flood;
    for (int i = 0; i < zebServer::MaxClients - 2; ++i) {
        flood.push_back(std::make_unique<Viewer>(test.Port()));
        ASSERT_TRUE(flood.back()->Connected()) << i;
    }
    // Connected only means queued for accept: until the server has taken
    // every flood connection, those still queued behind the latecomer
    // would each displace the oldest of its address's idle ones, and so in
    // time the latecomer itself before its version arrives.
    const size_t displaced = flood.size() - zebServer::MaxUnauthClientsPerHost;
    EXPECT_TRUE(WaitFor([&] { return test.Log().Count(Evicted) >= displaced; }))
        << test.Log().Count(Evicted) << " of " << displaced;
    EXPECT_TRUE(WaitFor([&] { return test.Server().UnauthClientCount() <= int(zebServer::MaxUnauthClientsPerHost); }))
        << test.Server().UnauthClientCount();
    // The flood came from the viewer's own address, which it blocked; the
    // first attempt after the block has run out goes through.
    theTestTime += 11;
    Viewer latecomer(test.Port());
    ASSERT_TRUE(latecomer.Handshake(Password));
    ExpectPicture(latecomer);
    flood.clear();
    latecomer.Close();
    EXPECT_TRUE(test.WaitForAttackerGone());
}

// 20 SetEncodings of 65535 unknown encodings each: the log grows by a few
// lines, not by a line per entry. The default log level is 0.
void SetEncodingsFlood(AttackTest& test) {
    constexpr int Messages = 20;
    constexpr int Entries = 65535;
    theLog.SetLevel(0);
    const size_t before = test.Log().Text().size();
    {
        Viewer attacker(test.Port(), 20000);
        ASSERT_TRUE(attacker.Handshake(Password));
        std::vector<uint8_t> message{2, 0};
        Put16(message, Entries);
        for (int i = 0; i < Entries; ++i) Put32(message, uint32_t(1000 + i));
        for (int i = 0; i < Messages; ++i) ASSERT_TRUE(attacker.Send(message));
        // Still served in raw: every entry was read.
        ASSERT_TRUE(attacker.RequestUpdate(false, 0, 0, 1, 1));
        std::vector<uint8_t> header = attacker.Read(4 + 12 + 4);
        ASSERT_EQ(header.size(), 20u);
        EXPECT_EQ(header[0], 0);
        EXPECT_EQ(Get32(&header[12]), 0u);
    }
    EXPECT_TRUE(test.WaitForAttackerGone());
    const std::string repeated = "zebEncodeMgr : unknown encoder requested ... repeated " +
                                 std::to_string(Messages * Entries - int(ZEBLogLimit::FirstFew)) + " more times\n";
    EXPECT_TRUE(test.Log().WaitFor(repeated)) << repeated;
    EXPECT_EQ(test.Log().Count("zebEncodeMgr : unknown encoder requested\n"), ZEBLogLimit::FirstFew);
    EXPECT_LT(test.Log().Text().size() - before, 4096u);
    theLog.SetLevel(10);
}

TEST_P(AttackTest, EndsOnlyTheAttackersConnection) {
    SetPassword(Password);
    Listen();
    Viewer bystander(m_port);
    ASSERT_TRUE(bystander.Handshake(Password));
    ASSERT_TRUE(WaitForCounts(1, 0));
    ExpectPicture(bystander);

    GetParam().attack(*this);

    ExpectPicture(bystander);
    EXPECT_EQ(m_server->AuthClientCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AttackTest,
                         ::testing::Values(AttackCase{"HandshakeCutAtEveryByte", CutHandshakes},
                                           AttackCase{"Slowloris", Slowloris},
                                           AttackCase{"IdleFloodThenAViewer", IdleFlood},
                                           AttackCase{"SetEncodingsFloodKeepsTheLogSmall", SetEncodingsFlood}),
                         [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

// -------------------------------------------- admission during an idle flood

constexpr auto TypingTime = std::chrono::seconds(5);

// The flood's addresses are 127.0.0.2 on; the typist comes from 127.0.0.1.
uint32_t FloodAddress(int index) {
    return INADDR_LOOPBACK + 1 + uint32_t(index);
}

// True once the server has ended the connection; what it sent before (its
// version) is read and dropped. Never waits.
bool EndedByServer(Viewer& viewer) {
    char buffer[64];
    for (;;) {
        const ssize_t got = recv(viewer.Handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Connections that never send a byte, 50 a second round-robin from the
// given number of addresses, from construction until Stop() once at least
// `minimum` were made. Stop() closes those the server left open.
class SilentFlood {
public:
    SilentFlood(int port, int addresses, int minimum)
        : m_thread([this, port, addresses, minimum] { Run(port, addresses, minimum); }) {}
    ~SilentFlood() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    static constexpr int MaxConnections = 50 * 60;

    void Run(int port, int addresses, int minimum) {
        std::vector<std::unique_ptr<Viewer>> open;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < MaxConnections && !(m_stop && i >= minimum); ++i) {
            open.push_back(std::make_unique<Viewer>(port, 5000, 0, INADDR_LOOPBACK, FloodAddress(i % addresses)));
            if (i % 50 == 0) std::erase_if(open, [](const auto& viewer) { return EndedByServer(*viewer); });
            // A connect the full accept queue delayed is not made up for in a burst.
            next = std::max(next + std::chrono::milliseconds(20), std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: starts once the rest is built
};

struct FloodCase {
    const char* name;
    int addresses;
    // An idle connection from an address of its own, there before the
    // typist: spared when the flood's addresses are more crowded than its
    // own, the oldest of equals when they are not.
    bool loneIdleSurvives;
    // Blocked only when the flood held more than five unfinished
    // connections from each address at once: evicted ones do not count.
    bool floodAddressBlocked;
};

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}

class AdmissionTest : public ServerFixture, public ::testing::WithParamInterface<FloodCase> {};

// A person who takes 5 s to type the password gets in while the flood
// replaces every other waiting connection many times over, and neither the
// person's address nor (unless it held too many at once) a flood address is
// blocked afterwards.
TEST_P(AdmissionTest, SlowTypistGetsInDuringAnIdleFlood) {
    const FloodCase& c = GetParam();
    SetPassword(Password);
    Listen();
    // Every flood address comes at least eight times: more than enough to
    // block it if the connections closed to make room counted.
    SilentFlood flood(m_port, c.addresses, 8 * c.addresses);
    ASSERT_TRUE(WaitFor([&] { return m_server->UnauthClientCount() >= int(zebServer::MaxUnauthClients); }));

    Viewer lone(m_port, 5000, 0, INADDR_LOOPBACK, FloodAddress(200));
    Viewer typist(m_port);
    ASSERT_TRUE(typist.ExchangeVersion());
    size_t evictions = 0;
    const int type = typist.Authenticate(Password, 1, [&] {
        const size_t before = m_log.Count(Evicted);
        std::this_thread::sleep_for(TypingTime);
        evictions = m_log.Count(Evicted) - before;
    });
    ASSERT_EQ(type, 2) << "the typist was closed while typing";
    ExpectPicture(typist);
    // Every connection that waited when the typist came was replaced.
    EXPECT_GT(evictions, zebServer::MaxUnauthClients);
    EXPECT_EQ(!EndedByServer(lone), c.loneIdleSurvives);

    flood.Stop();
    lone.Close();
    ASSERT_TRUE(WaitForCounts(1, 0));
    Viewer again(m_port);
    EXPECT_TRUE(again.Handshake(Password)) << "the typist's address is blocked";
    Viewer fromFlood(m_port, 5000, 0, INADDR_LOOPBACK, FloodAddress(0));
    ASSERT_TRUE(fromFlood.ExchangeVersion());
    EXPECT_EQ(fromFlood.Authenticate(Password), c.floodAddressBlocked ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Table, AdmissionTest,
                         ::testing::Values(FloodCase{"FourAddresses", 4, true, true},
                                           FloodCase{"FortyAddresses", 40, false, false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
