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

// One byte now and then: a time-out per receive would never fire.
void Slowloris(AttackTest& test) {
    test.Server().SetHandshakeTimeout(400);
    Viewer attacker(test.Port());
    ASSERT_EQ(attacker.Read(12).size(), 12u);
    const std::string version = "RFB 003.003\n";
    bool dropped = false;
    for (char c : version) {
        if (!attacker.Send(&c, 1)) {
            dropped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(dropped || attacker.ClosedByServer());
    EXPECT_TRUE(test.WaitForAttackerGone());
}

// Every free slot taken by connections that never say a word; a viewer
// that knows the password still gets in at once.
void IdleFlood(AttackTest& test) {
    std::vector<std::unique_ptr<Viewer>> flood;
    for (int i = 0; i < zebServer::MaxClients - 2; ++i) {
        flood.push_back(std::make_unique<Viewer>(test.Port()));
        ASSERT_TRUE(flood.back()->Connected()) << i;
    }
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

}  // namespace
