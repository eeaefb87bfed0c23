// The server object: host filter and query table, connection attempts on a
// driven clock, the client registry under load, the desktop's lifetime,
// notifications, the listener and the workstation lock.
#include "server/zebserver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>

#include "platform/vsocket.h"
#include "tests/support/zebclient_testsupport.h"
#include "server/zebworkstation.h"

using namespace testsupport;

namespace {

// Drives the server from outside and checks what viewers, windows and helper programs see of it.
// Filter and attempt tests use a bare zebServer, the latter with a clock read from theTestTime;
// the others use the fixture's m_server, mostly with Viewer connections over real sockets to
// m_port. Clients come and go on threads of their own, so tests wait with WaitForCounts, which
// takes the authorised and the unauthorised count, before they look at shared results.
// theDesktopLog counts the desktops made and destroyed, which shows when the server keeps one.
class ServerTest : public ServerFixture {
protected:
    // Listens on ports of the system's choosing until `fits` takes one: a
    // port together with the one 100 below is not the system's to give.
    void ListenUntil(const std::function<bool()>& fits) {
        // Gives up quietly after 20 rounds, so callers check for themselves that a fitting port
        // was found. A failed assertion in here ends this helper but not the test, which is why
        // the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
        for (int attempt = 0; attempt < 20; ++attempt) {
            Listen();
            if (fits()) return;
            ASSERT_TRUE(m_server->EnableSocketConnect(false));
            // A start stores the port it got, so without this the next round could ask for the
            // same number again.
            m_server->SetPortNumber(0);
        }
    }
};

// ------------------------------------------------------- host verdicts

struct VerifyCase {
    // Terms are separated by colons. A term is a sign, + to accept, ? to query or - to reject, and
    // an address prefix; a sign alone matches any host.
    const char* filter;  // nullptr: none
    // Shifts the filter's verdict towards accepting (0, 1) or towards asking and rejecting (3, 4).
    // With 2 the verdict stays as the filter gave it.
    int querySetting;
    const char* host;
    int verdict;  // 0 accept, 1 query, 2 reject
};

// GoogleTest finds this by its name and signature and uses it to print the parameter of a failing
// case. A null filter needs its own text, because streaming a null char pointer is undefined.
void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << (c.filter ? c.filter : "no filter") << " query " << c.querySetting << " host " << c.host;
}

class VerifyHostTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyHostTest, FilterThenQuerySetting) {
    const VerifyCase& c = GetParam();
    // A new server has no connection attempts on record, so the verdict comes from the filter and
    // the query setting alone.
    zebServer server;
    server.SetAuthHosts(c.filter);
    server.SetQuerySetting(c.querySetting);
    EXPECT_EQ(server.VerifyHost(c.host), c.verdict)
        << "filter " << (c.filter ? c.filter : "(none)") << ", query " << c.querySetting << ", host " << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyHostTest,
    ::testing::Values(
        VerifyCase{nullptr, 2, "10.1.2.3", 0},
        VerifyCase{"", 2, "10.1.2.3", 0},
        // Ask for 192.168.x.x, reject 10.0.0.5, accept the rest.
        VerifyCase{"?192.168:-10.0.0.5", 2, "192.168.7.1", 1},
        VerifyCase{"?192.168:-10.0.0.5", 2, "10.0.0.5", 2},
        VerifyCase{"?192.168:-10.0.0.5", 2, "10.0.0.50", 0},
        VerifyCase{"?192.168:-10.0.0.5", 2, "192.1680.1.1", 0},
        // A prefix matches only up to a dot.
        VerifyCase{"-:+192.168.1", 2, "192.168.1.5", 0},
        VerifyCase{"-:+192.168.1", 2, "192.168.10.5", 2},
        // The last matching term wins; malformed terms are skipped.
        VerifyCase{"+:-10", 2, "10.0.0.1", 2},
        VerifyCase{"-10:+10.0", 2, "10.0.0.1", 0},
        VerifyCase{"*10.0.0.1:-10.0.0.1", 2, "10.0.0.1", 2},
        VerifyCase{"*10.0.0.1", 2, "10.0.0.1", 0},
        // Query setting table: rows 0-4 for accept, query and reject.
        VerifyCase{"+", 0, "1.2.3.4", 0}, VerifyCase{"?", 0, "1.2.3.4", 0}, VerifyCase{"-", 0, "1.2.3.4", 1},
        VerifyCase{"+", 1, "1.2.3.4", 0}, VerifyCase{"?", 1, "1.2.3.4", 0}, VerifyCase{"-", 1, "1.2.3.4", 2},
        VerifyCase{"+", 2, "1.2.3.4", 0}, VerifyCase{"?", 2, "1.2.3.4", 1}, VerifyCase{"-", 2, "1.2.3.4", 2},
        VerifyCase{"+", 3, "1.2.3.4", 1}, VerifyCase{"?", 3, "1.2.3.4", 1}, VerifyCase{"-", 3, "1.2.3.4", 2},
        VerifyCase{"+", 4, "1.2.3.4", 1}, VerifyCase{"?", 4, "1.2.3.4", 2}, VerifyCase{"-", 4, "1.2.3.4", 2}));

TEST(ServerSettingsTest, NullHostIsRejectedAndFilterCopiesRoundTrip) {
    zebServer server;
    // No filter is set, which would accept a real address, so the rejection comes from the missing
    // host itself.
    EXPECT_EQ(server.VerifyHost(nullptr), 2);
    EXPECT_EQ(server.AuthHosts(), "");
    server.SetAuthHosts("+10.0:-");
    EXPECT_EQ(server.AuthHosts(), "+10.0:-");
    // A null filter reads back as an empty string, so callers of AuthHosts need no null check.
    server.SetAuthHosts(nullptr);
    EXPECT_EQ(server.AuthHosts(), "");
}

TEST(ServerSettingsTest, DefaultsBeforeTheSettingsAreLoaded) {
    zebServer server;
    uint8_t stored[8];
    uint8_t empty[8];
    server.GetPassword(stored);
    zebPasswd::FromClear("", empty);
    EXPECT_EQ(memcmp(stored, empty, 8), 0);
    EXPECT_EQ(server.PortNumber(), 5900);
    EXPECT_TRUE(server.AutoPortSelect());
    EXPECT_TRUE(server.AuthRequired());
    EXPECT_FALSE(server.AllowLoopback());
    EXPECT_EQ(server.QuerySetting(), 2);
    EXPECT_EQ(server.QueryTimeout(), 10);
    EXPECT_FALSE(server.SocketConnectEnabled());
    EXPECT_FALSE(server.HTTPConnectEnabled());
    // Without a listener this stores the wish and reports success. HTTPConnectEnabled answers from
    // that wish; HTTPPort would still be 0.
    EXPECT_TRUE(server.EnableHTTPConnect(true));
    EXPECT_TRUE(server.HTTPConnectEnabled());
}

// --------------------------------------------------- connection attempts

// The clients lock comes before the update lock: the desktop thread holds
// the update lock while it fans changes out, so a thread that asked for the
// clients lock under it could wait for ever on one that holds the clients
// lock and wants the update lock. Debug builds stop at the first such call.
TEST(LockOrderTest, ClientsLockUnderTheUpdateLockStopsTheProgram) {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock order is checked in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zebServer server;
    RecursiveMutex update;
    EXPECT_DEATH(
        {
            RecursiveLock held(update);
            server.AuthClientCount();
        },
        "clients lock taken while an update lock is held");
#endif
}

TEST(ConnectAttemptTest, SeventhUnfinishedAttemptIsRejectedUntilTheRecordExpires) {
    zebServer server;
    // The server takes its time in seconds from theTestTime, so the test moves through the 10 s
    // window without sleeping.
    server.SetClock(TestClock);
    theTestTime = 5000;
    const char* host = "192.0.2.7";
    for (int attempt = 1; attempt <= 6; ++attempt) {
        server.AddConnectAttempt(host);
        EXPECT_EQ(server.VerifyHost(host), 0) << "attempt " << attempt;
        // Steps of 9 s keep each attempt within 10 s of the one before, so the record does not
        // expire. The six fall at 5000, 5009 and so on up to 5045, and the seventh at 5054.
        theTestTime += 9;
    }
    server.AddConnectAttempt(host);
    // The log is captured around the call that gives the verdict, because that is where the block
    // is reported.
    const std::string log = CaptureLog(1, [&] { EXPECT_EQ(server.VerifyHost(host), 2) << "seventh attempt"; });
    EXPECT_NE(log.find("zebserver : connection attempt from 192.0.2.7 blocked\n"), std::string::npos) << log;
    EXPECT_EQ(server.VerifyHost("192.0.2.8"), 0) << "other hosts are not affected";

    // While blocked, attempts do not refresh the record.
    theTestTime += 9;
    server.AddConnectAttempt(host);
    // The time is 5063 here. Had this attempt refreshed the record, the block would last beyond
    // 5065, where the next step expects it to be over.
    EXPECT_EQ(server.VerifyHost(host), 2);

    theTestTime += 2;  // 11 s after the seventh
    server.AddConnectAttempt(host);
    EXPECT_EQ(server.VerifyHost(host), 0);
    // That attempt did not finish either: the next one within 10 s is blocked.
    theTestTime += 1;
    server.AddConnectAttempt(host);
    // An expired block does not give back the six free attempts: 5065 went through, and 5066 is
    // already refused.
    EXPECT_EQ(server.VerifyHost(host), 2);
}

// Whoever connects between the end of the block and the host's next attempt,
// that attempt goes through and the one after it (within 10 s) is blocked.
TEST(ConnectAttemptTest, FirstAttemptAfterTheBlockGoesThroughWhoeverConnectedMeanwhile) {
    // The empty string stands for nobody in between. Both runs must end alike, so another host's
    // attempt may not change what is remembered about this one.
    for (const char* meanwhile : {"", "192.0.2.9"}) {
        SCOPED_TRACE(*meanwhile ? "another host connected in between" : "nobody in between");
        zebServer server;
        server.SetClock(TestClock);
        theTestTime = 5000;
        const char* host = "192.0.2.7";
        // All seven fall on the same second and no verdict is asked for in between, so it is the
        // recording of attempts that counts, not the asking.
        for (int attempt = 1; attempt <= 7; ++attempt) server.AddConnectAttempt(host);
        ASSERT_EQ(server.VerifyHost(host), 2);

        // The block began at 5000 and is over at 5011. With nobody in between the host tries at
        // 5011 and 5012; with another host at 5011 it tries at 5012 and 5013.
        theTestTime += 11;
        if (*meanwhile) {
            server.AddConnectAttempt(meanwhile);
            EXPECT_EQ(server.VerifyHost(meanwhile), 0);
            theTestTime += 1;
        }
        server.AddConnectAttempt(host);
        EXPECT_EQ(server.VerifyHost(host), 0) << "first attempt after the block";
        theTestTime += 1;
        server.AddConnectAttempt(host);
        EXPECT_EQ(server.VerifyHost(host), 2) << "the next unfinished one blocks again";
    }
}

TEST(ConnectAttemptTest, SlowAttemptsAndFinishedHandshakesNeverBlock) {
    zebServer server;
    server.SetClock(TestClock);
    theTestTime = 5000;
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.AddConnectAttempt("192.0.2.1");
        EXPECT_EQ(server.VerifyHost("192.0.2.1"), 0);
        // With 11 s between attempts the record has expired each time, so even 20 of them do not
        // add up to a block.
        theTestTime += 11;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        server.AddConnectAttempt("192.0.2.2");
        EXPECT_EQ(server.VerifyHost("192.0.2.2"), 0);
        // The clock stands still in this loop. Without the clearing, the seventh round would be
        // refused.
        server.ClearConnectAttempts("192.0.2.2");
    }
}

TEST_F(ServerTest, UnfinishedConnectionsBlockTheAddressOverRealSockets) {
    Listen();
    for (int attempt = 1; attempt <= 6; ++attempt) {
        Viewer viewer(m_port);
        ASSERT_TRUE(viewer.ExchangeVersion());
        uint32_t type;
        ASSERT_TRUE(viewer.ReadU32(type));
        // Type 1 is RFB's "no authentication"; a refused viewer would get 0 and a reason instead.
        // The viewer then leaves before the handshake is done, which makes the attempt an
        // unfinished one.
        EXPECT_EQ(type, 1u) << "attempt " << attempt;
        viewer.Close();
        // The server has to be through with this viewer before the clock moves, or its thread
        // could see the later time.
        ASSERT_TRUE(WaitForCounts(0, 0));
        // 5 s stays inside the 10 s window, so all six attempts count together when the seventh
        // arrives.
        theTestTime += 5;
    }
    Viewer seventh(m_port);
    ASSERT_TRUE(seventh.ExchangeVersion());
    // Authenticate gives 1 when let in, 0 when refused with a reason that Reason returns, and -1
    // when the connection ends without an answer.
    EXPECT_EQ(seventh.Authenticate(), 0);
    EXPECT_EQ(seventh.Reason(), "Your connection has been rejected.");

    theTestTime += 11;
    Viewer later(m_port);
    EXPECT_TRUE(later.Handshake());
    // A finished handshake clears the record: the address starts afresh.
    Viewer next(m_port);
    // The clock has not moved since the handshake before. A record still in place would block this
    // viewer, as it blocks the second attempt after a block in the tests above.
    EXPECT_TRUE(next.Handshake());
}

// ----------------------------------------------------------- registry

TEST_F(ServerTest, AdmitsAHundredAndTwentySevenViewersAndClosesTheNext) {
    Listen();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 127; ++i) {
        viewers.push_back(Connect());
        ASSERT_TRUE(viewers.back()->Handshake()) << "viewer " << i + 1;
    }
    ASSERT_TRUE(WaitForCounts(127, 0));
    // All viewers share one desktop, however many there are.
    EXPECT_EQ(theDesktopLog.created.load(), 1);

    Viewer extra(m_port);
    EXPECT_TRUE(extra.ClosedByServer());
    EXPECT_TRUE(WaitForCounts(127, 0));

    // Ids are 1-127, each once.
    std::vector<zebClientId> ids = m_server->AuthClientList();
    // The list is sorted because its order is not part of what is tested. After sorting, position
    // i must hold id i + 1, which rules out gaps and duplicates.
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 127; ++i) EXPECT_EQ(ids[i], i + 1);

    // One leaves: its id is handed out again.
    viewers[40]->Close();
    // The place must be free before the replacement connects; while the server is full it would be
    // closed like the viewer before it.
    ASSERT_TRUE(WaitForCounts(126, 0));
    Viewer replacement(m_port);
    ASSERT_TRUE(replacement.Handshake());
    ASSERT_TRUE(WaitForCounts(127, 0));
    // With 127 clients again and ids limited to 1-127, each id must be taken, so 41 is in use
    // whoever had it before.
    EXPECT_NE(m_server->GetClient(41), nullptr);
}

TEST_F(ServerTest, DestroyingTheServerWaitsForEveryClientThread) {
    Listen();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(Connect());
        ASSERT_TRUE(viewers.back()->Handshake());
    }
    // Two more that never finish their handshake.
    Viewer waiting1(m_port);
    Viewer waiting2(m_port);
    // The server opens with its 12-byte RFB version line. Having read it, the test knows that the
    // connection was taken up, and by not answering it keeps the client unauthorised.
    ASSERT_EQ(waiting1.Read(12).size(), 12u);
    ASSERT_EQ(waiting2.Read(12).size(), 12u);
    ASSERT_TRUE(WaitForCounts(8, 2));
    // Gives one client an update to work on, so the shutdown does not meet idle clients alone.
    ASSERT_TRUE(viewers[0]->RequestUpdate(true, 0, 0, ScreenWidth, ScreenHeight));

    m_server.reset();
    // Every client is gone and the desktop with them.
    EXPECT_EQ(theDesktopLog.created.load(), theDesktopLog.destroyed.load());
    for (auto& viewer : viewers) EXPECT_TRUE(viewer->ClosedByServer());
    EXPECT_TRUE(waiting1.ClosedByServer());
    EXPECT_TRUE(m_log.Contains("zebserver : shutting down server object(4)\n"));
}

TEST_F(ServerTest, DesktopLivesExactlyWhileViewersAreAuthorised) {
    Listen();
    {
        Viewer first(m_port);
        ASSERT_TRUE(first.ExchangeVersion());
        // The version exchange alone does not start a desktop; that takes an authorised client.
        EXPECT_EQ(theDesktopLog.created.load(), 0) << "not before the handshake ends";
        ASSERT_EQ(first.Authenticate(), 1);
        Viewer second(m_port);
        ASSERT_TRUE(second.Handshake());
        EXPECT_EQ(theDesktopLog.created.load(), 1);
        first.Close();
        ASSERT_TRUE(WaitForCounts(1, 0));
        // The second viewer is still authorised, so the desktop has to outlive the first one.
        // Leaving this block destroys the second viewer as well, and then nobody needs it.
        EXPECT_EQ(theDesktopLog.destroyed.load(), 0);
    }
    ASSERT_TRUE(WaitForCounts(0, 0));
    // The client count can reach 0 a moment before the desktop is gone, so its end is waited for
    // separately.
    EXPECT_TRUE(WaitFor([] { return theDesktopLog.destroyed.load() == 1; }));
    EXPECT_TRUE(m_log.Contains("zebserver : deleting desktop server\n"));

    Viewer again(m_port);
    ASSERT_TRUE(again.Handshake());
    // The earlier desktop was destroyed and not kept for reuse, so the next viewer causes a second
    // one to be made.
    EXPECT_EQ(theDesktopLog.created.load(), 2);
}

TEST_F(ServerTest, DesktopThatCannotStartClosesTheViewer) {
    theDesktopLog.failInit = true;
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.ExchangeVersion());
    // The viewer is dropped without a result, since the failure shows up only when the server
    // starts the desktop for it.
    EXPECT_EQ(viewer.Authenticate(), -1);
    EXPECT_TRUE(WaitForCounts(0, 0));
    // A desktop that failed to start must be destroyed too, or the two counts would differ.
    EXPECT_EQ(theDesktopLog.created.load(), theDesktopLog.destroyed.load());

    theDesktopLog.failInit = false;
    Viewer next(m_port);
    // One failure is not remembered: the next viewer gets a new try at starting the desktop.
    EXPECT_TRUE(next.Handshake());
}

TEST_F(ServerTest, KillOperationsCloseTheRightViewers) {
    Listen();
    Viewer authorised(m_port);
    ASSERT_TRUE(authorised.Handshake());
    Viewer unauthorised(m_port);
    ASSERT_EQ(unauthorised.Read(12).size(), 12u);
    ASSERT_TRUE(WaitForCounts(1, 1));

    m_server->KillUnauthClients();
    m_server->WaitUntilNoUnauthClients();
    EXPECT_TRUE(unauthorised.ClosedByServer());
    EXPECT_EQ(m_server->AuthClientCount(), 1);

    const zebClientId id = m_server->AuthClientList().front();
    EXPECT_EQ(m_server->ClientName(id), "127.0.0.1");
    EXPECT_EQ(m_server->ClientAuthTime(id), theTestTime.load());
    m_server->KillClient(id);
    m_server->WaitUntilNoAuthClients();
    EXPECT_TRUE(authorised.ClosedByServer());
    EXPECT_EQ(m_server->ClientName(id), "");
    EXPECT_EQ(m_server->ClientAuthTime(id), 0);
    EXPECT_EQ(m_server->GetClient(id), nullptr);
    EXPECT_EQ(m_server->GetClient(200), nullptr);
}

// ------------------------------------------------------- notifications

pm::MRESULT IgnoreMessages(pm::HWND, pm::ULONG, pm::MPARAM, pm::MPARAM) {
    // The tests take the messages from the queue themselves, so the window has nothing to do with
    // them.
    return 0;
}

TEST_F(ServerTest, NotifiesRegisteredWindowsOfArrivalAuthenticationAndDeparture) {
    // The queue is made before the window, because in Presentation Manager a window's messages go
    // to the queue of the thread that created it.
    pm::HMQ queue = pm::WinCreateMsgQueue();
    ASSERT_TRUE(pm::WinRegisterClass("Server.Test.Notify", IgnoreMessages, 0));
    pm::HWND window = pm::WinCreateWindow("Server.Test.Notify");
    // Registered before the server listens, or the notice of the viewer's arrival could be missed.
    ASSERT_TRUE(m_server->AddNotifyWindow(window));
    Listen();
    {
        Viewer viewer(m_port);
        ASSERT_TRUE(viewer.Handshake());
    }
    ASSERT_TRUE(WaitForCounts(0, 0));
    std::vector<pm::ULONG> received;
    // The messages are posted while the viewer comes and goes, so they are collected in a list
    // outside the lambda that grows from one poll to the next.
    WaitFor([&] {
        pm::QMSG message;
        while (pm::WinPeekMsg(message, true)) {
            EXPECT_EQ(message.mp1, 0u);
            EXPECT_EQ(message.mp2, 0u);
            received.push_back(message.msg);
        }
        return received.size() >= 3;
    });
    // The order matters as well as the number: arrival, then authentication, then departure.
    EXPECT_EQ(received, (std::vector<pm::ULONG>{0x1001, 0x1002, 0x1003}));
    EXPECT_TRUE(m_server->RemoveNotifyWindow(window));
    // The single registration is used up, so a second removal finds nothing and says so.
    EXPECT_FALSE(m_server->RemoveNotifyWindow(window));
    pm::WinDestroyMsgQueue(queue);
}

TEST_F(ServerTest, LostDisplayClosesViewersAndAsksTheTrayToClose) {
    pm::HMQ queue = pm::WinCreateMsgQueue();
    pm::WinRegisterClass("Server.Test.Notify", IgnoreMessages, 0);
    pm::HWND window = pm::WinCreateWindow("Server.Test.Notify");
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(WaitForCounts(1, 0));
    m_server->AddNotifyWindow(window);

    m_server->DisplayLost();
    EXPECT_TRUE(viewer.ClosedByServer());
    EXPECT_TRUE(m_log.Contains("zebserver : display lost - closing all clients\n"));
    bool closeAsked = false;
    // The departure notice may come before the close request. The result is gathered with |=, so a
    // later message cannot undo a match; 6 is the tray's Close command that DisplayLost sends as
    // the first parameter.
    WaitFor([&] {
        pm::QMSG message;
        while (pm::WinPeekMsg(message, true))
            closeAsked |= message.msg == pm::WM_COMMAND && message.mp1 == 6;
        return closeAsked;
    });
    EXPECT_TRUE(closeAsked);
    m_server->RemoveNotifyWindow(window);
    pm::WinDestroyMsgQueue(queue);
}

// ------------------------------------------------------------ listener

TEST_F(ServerTest, PortChangeDisconnectsViewersAndListensOnTheNewPort) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    // The stored port is the one in use and so differs from 0. The listener therefore restarts,
    // and the system picks a new port.
    m_server->SetPortNumber(0);
    const int newPort = m_server->PortNumber();
    ASSERT_NE(newPort, 0);
    ASSERT_NE(newPort, m_port) << "the system chose the old port again";
    EXPECT_TRUE(viewer.ClosedByServer());
    // No waiting is needed: the listener is stopped only after the authorised clients are gone,
    // and that happened inside SetPortNumber.
    EXPECT_EQ(m_server->AuthClientCount(), 0);
    EXPECT_TRUE(m_server->SocketConnectEnabled());
    Viewer moved(newPort);
    EXPECT_TRUE(moved.Handshake());
    Viewer old(m_port);
    // The old listener must really have gone, not just have been joined by a new one.
    EXPECT_FALSE(old.Connected());
}

TEST_F(ServerTest, ListenerStopsPromptlyAndFreesItsPort) {
    for (int round = 0; round < 3; ++round) {
        // The first start stores the port it got, and later rounds ask for that same number. They
        // succeed only if the stop before them released it.
        ASSERT_TRUE(m_server->EnableSocketConnect(true)) << "round " << round;
        // Switching on what is already on succeeds and changes nothing.
        EXPECT_TRUE(m_server->EnableSocketConnect(true));
        ASSERT_TRUE(m_server->EnableSocketConnect(false));
        EXPECT_FALSE(m_server->SocketConnectEnabled());
    }
    EXPECT_TRUE(m_log.Contains("zebsockconnect : quitting socket connection thread\n"));
}

// An IPv4 address of this machine outside 127.0.0.0/8 (host byte order), or
// 0 when it has none.
uint32_t NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t found = 0;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose pointer is null, so the
        // pointer is tested before the family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if ((address >> 24) != 127) found = address;
    }
    freeifaddrs(list);
    return found;
}

// A machine with no address but 127.0.0.1 (a bare build container) runs the
// test again in a network namespace of its own that has one: a dummy
// interface, or a second address on its loop-back interface. That takes
// root, as in CI; elsewhere the test is skipped and says why.
void RunInNamespaceWithAnOutsideAddress() {
    // Marks the nested run. If that run finds no outside address either, it skips here instead of
    // starting yet another one.
    const char* nested = "QUIRN_TEST_OWN_NETNS=1";
    if (getenv("QUIRN_TEST_OWN_NETNS"))
        GTEST_SKIP() << "no IPv4 address outside 127.0.0.0/8 even in the test's own network namespace";
    // Checks both needs at once, the ip program and the right to make a namespace. The skip leaves
    // this function only, so the test returns right after calling it.
    if (RunProgram({"sh", "-c", "command -v ip >/dev/null && unshare -n true"}, {}, 20000) != 0)
        GTEST_SKIP() << "no IPv4 address outside 127.0.0.0/8 to connect to, and no network namespace can be "
                        "made to get one (unshare -n needs root, and ip from iproute2)";
    // Resolves to the running test program, which is then started again for this one test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The process id keeps two test runs on one machine from writing to the same report.
    const std::string output = std::filesystem::temp_directory_path() / ("quirn-netns-" + std::to_string(getpid()));
    // In a new namespace the loop-back interface starts out down, so it is brought up first. If
    // the dummy interface cannot be made, its error text is dropped and the address goes on lo
    // instead. The address is from a range reserved for documentation. The program's path follows
    // the script on the sh command line and so arrives as $0.
    const std::string setUp =
        "ip link set lo up && "
        "{ { ip link add quirn0 type dummy && ip link set quirn0 up && ip addr add 192.0.2.77/24 dev quirn0; } "
        "2>/dev/null || ip addr add 192.0.2.77/32 dev lo; } && "
        "exec \"$0\" --gtest_filter=ServerTest.LoopbackOnlyListensOnTheLoopbackAddressOnly";
    const int status = RunProgram({"unshare", "-n", "sh", "-c", setUp, self}, {nested}, 120000, output);
    const std::string report = ReadWholeFile(output);
    std::filesystem::remove(output);
    EXPECT_EQ(status, 0) << report;
    // GoogleTest also ends with status 0 when a test was skipped. The report has to show one
    // passed test, or a nested skip would count as success.
    EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
}

// A port free on every address and below the system's range of ephemeral
// ports: a listener that is closed and opened again there cannot lose it to
// another program's outgoing connection in between.
int FreePortBelowTheEphemeralRange() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + int((getpid() * 7 + attempt * 31) % 10000);
        VSocket probe;
        if (probe.Create() && probe.Bind(port, false)) return port;
    }
    return 0;
}

TEST_F(ServerTest, LoopbackOnlyListensOnTheLoopbackAddressOnly) {
    const uint32_t outside = NonLoopbackAddress();
    if (!outside) {
        RunInNamespaceWithAnOutsideAddress();
        return;
    }
    // The listener moves from 127.0.0.1 to every address on the same port.
    const int port = FreePortBelowTheEphemeralRange();
    ASSERT_NE(port, 0);
    m_server->SetPortNumber(port);
    m_server->SetLoopbackOnly(true);
    Listen();
    Viewer inside(m_port);
    EXPECT_TRUE(inside.Handshake());
    inside.Close();
    Viewer refused(m_port, 5000, 0, outside);
    EXPECT_FALSE(refused.Connected()) << "a loop-back-only listener took a connection to another address";

    // The same address reaches the server once it listens everywhere, so
    // the refusal above came from where it listens.
    ASSERT_TRUE(m_server->SetLoopbackOnly(false));
    ASSERT_TRUE(m_server->SocketConnectEnabled());
    Viewer admitted(m_port, 5000, 0, outside);
    ASSERT_TRUE(admitted.Connected());
    EXPECT_EQ(admitted.Read(12).size(), 12u);
}

// The only test that searches 5900 upwards: it occupies the port the search
// finds and checks that the next search skips it.
TEST_F(ServerTest, AutomaticPortSkipsAPortInUse) {
    m_server->SetAutoPortSelect(true);
    // The listener stays on for the rest of the test and so occupies the port for the search
    // below.
    ASSERT_TRUE(m_server->EnableSocketConnect(true));
    const int first = m_server->PortNumber();
    EXPECT_GE(first, 5900);
    EXPECT_LE(first, 5998);

    zebServer second;
    second.SetPortNumber(first);  // the search starts at 5900 whatever is stored
    // This server has the automatic search on by default. Its probe connects to the first server's
    // port, takes that as busy and goes on; if the first one got 5900, this one can get 5901 at
    // the earliest.
    ASSERT_TRUE(second.EnableSocketConnect(true));
    EXPECT_GT(second.PortNumber(), first);
    EXPECT_NE(second.PortNumber(), first);
}

TEST_F(ServerTest, ScreenInfoComesFromATemporaryOrTheRunningDesktop) {
    int width = 0, height = 0, bits = 0;
    // No viewer is connected, so there is no running desktop and a temporary one describes the
    // screen. The equal counts below show that it was gone again when the call returned.
    m_server->GetScreenInfo(width, height, bits);
    EXPECT_EQ(width, ScreenWidth);
    EXPECT_EQ(height, ScreenHeight);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(theDesktopLog.created.load(), theDesktopLog.destroyed.load());

    theDesktopLog.failInit = true;
    m_server->GetScreenInfo(width, height, bits);
    // The outputs still hold the earlier size, so the zeros prove that a failed start overwrites
    // them and does not leave old values behind.
    EXPECT_EQ(width, 0);
    EXPECT_EQ(bits, 0);
}

// ---------------------------------------------------------------- HTTP

// The whole answer to one HTTP request, or "" when nobody listens.
std::string HttpGet(int port, const std::string& request) {
    VSocket socket;
    if (!socket.Create() || !socket.Connect("127.0.0.1", port)) return "";
    // Limits how long a silent server can hold up the test.
    socket.SetTimeout(20000);
    if (!socket.SendExact(request.data(), request.size())) return "";
    // Read byte by byte until a read fails, since the length is not known beforehand. A server
    // that closes after its answer ends the loop, and what came before that is returned.
    std::string answer;
    char byte;
    while (socket.ReadExact(&byte, 1)) answer.push_back(byte);
    return answer;
}

TEST_F(ServerTest, HTTPServerFollowsTheListenerOnThePortBelow) {
    ASSERT_TRUE(m_server->EnableHTTPConnect(true));
    EXPECT_EQ(m_server->HTTPPort(), 0) << "no listener yet";
    // The one 100 below the RFB port may be taken; then the listener starts
    // again on another.
    ASSERT_NO_FATAL_FAILURE(ListenUntil([&] { return m_server->HTTPPort() != 0; }));
    // ListenUntil may have run out of rounds, so the port is checked here before it is used.
    ASSERT_EQ(m_server->HTTPPort(), m_port - 100);
    const std::string page = HttpGet(m_port - 100, "GET / HTTP/1.0\r\n\r\n");
    // The page must carry the RFB port, not the HTTP port it was fetched from, because the applet
    // connects there for the desktop.
    EXPECT_NE(page.find("WIDTH=" + std::to_string(ScreenWidth) + " HEIGHT=" + std::to_string(ScreenHeight + 32) +
                        ">\n<param name=PORT value=" + std::to_string(m_port) + "></APPLET>"),
              std::string::npos)
        << page;

    ASSERT_TRUE(m_server->EnableHTTPConnect(false));
    EXPECT_EQ(m_server->HTTPPort(), 0);
    // An empty answer means that no connection was possible, so the HTTP port was really given up.
    EXPECT_EQ(HttpGet(m_port - 100, "GET / HTTP/1.0\r\n\r\n"), "");
    ASSERT_TRUE(m_server->EnableHTTPConnect(true));
    EXPECT_EQ(m_server->HTTPPort(), m_port - 100);

    // Switching the listener off takes the HTTP server along; on again, it returns.
    ASSERT_TRUE(m_server->EnableSocketConnect(false));
    EXPECT_EQ(m_server->HTTPPort(), 0);
    // The wish outlives the stop of the listener, and the restart below brings the HTTP server
    // back without another EnableHTTPConnect.
    EXPECT_TRUE(m_server->HTTPConnectEnabled());
    Listen();
    EXPECT_EQ(m_server->HTTPPort(), m_port - 100);
    EXPECT_NE(HttpGet(m_port - 100, "GET / HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 OK\r\n\r\n<HTML>"), std::string::npos);
}

TEST_F(ServerTest, HTTPPortInUseFailsTheSwitchOnly) {
    // The test takes the port 100 below the RFB port, or the listener starts
    // again on another when it cannot.
    std::unique_ptr<VSocket> occupier;
    ASSERT_NO_FATAL_FAILURE(ListenUntil([&] {
        // HTTP is still off at this point, so the server does not compete for the port that the
        // test tries to take.
        occupier = std::make_unique<VSocket>();
        if (occupier->Create() && occupier->Bind(m_port - 100, false) && occupier->Listen()) return true;
        // Drops the failed socket before the next round. On success the socket is kept, and it
        // holds the port until the test ends.
        occupier.reset();
        return false;
    }));
    ASSERT_TRUE(occupier) << "no port pair found";
    // The switch reports failure, but the RFB listener is not touched, which the viewer at the end
    // confirms with a full handshake.
    EXPECT_FALSE(m_server->EnableHTTPConnect(true));
    EXPECT_EQ(m_server->HTTPPort(), 0);
    EXPECT_TRUE(m_server->SocketConnectEnabled());
    Viewer viewer(m_port);
    EXPECT_TRUE(viewer.Handshake());
}

// ----------------------------------------------------- workstation lock

// Stands in for the lock programs: a script on PATH that records its call.
class LockCommandTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // A writable array, because mkdtemp puts the name it chose in place of the six X
        // characters.
        char folder[] = "/tmp/quirn-lock-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_savedPath = getenv("PATH") ? getenv("PATH") : "";
        // PATH holds nothing but this folder, so a real lock program cannot be found and run. The
        // scripts work all the same: they name /bin/sh in full and use shell built-ins.
        setenv("PATH", m_folder.c_str(), 1);
    }
    void TearDown() override {
        ServerFixture::TearDown();
        // PATH must be back before the next line, where the shell looks up rm in it.
        setenv("PATH", m_savedPath.c_str(), 1);
        std::system(("rm -rf '" + m_folder + "'").c_str());
    }
    void Script(const std::string& name, int status) {
        const std::string path = m_folder + "/" + name;
        // The arguments are appended to the record, one line a call. Comparing it with a single
        // line therefore also proves that there was just one call.
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << m_folder << "/" << name
                            << ".called'\nexit " << status << "\n";
        chmod(path.c_str(), 0755);
    }
    static size_t ThreadCount() {
        // Linux keeps one entry here for each thread of the process.
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return size_t(std::distance(begin(tasks), end(tasks)));
    }
    std::string Called(const std::string& name) {
        // A script that has not run has left no file, and the text is then empty.
        std::ifstream in(m_folder + "/" + name + ".called");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_folder;
    std::string m_savedPath;
};

TEST_F(LockCommandTest, ScreensaverFirstThenLoginctl) {
    Script("xdg-screensaver", 0);
    Script("loginctl", 0);
    EXPECT_TRUE(zebLockWorkstationNow());
    EXPECT_EQ(Called("xdg-screensaver"), "lock\n");
    // The first program succeeded, so the second must not be tried.
    EXPECT_EQ(Called("loginctl"), "");

    // Replaces the script with one that fails but leaves its record in place, so from here on the
    // test looks at loginctl alone.
    Script("xdg-screensaver", 1);
    EXPECT_TRUE(zebLockWorkstationNow());
    EXPECT_EQ(Called("loginctl"), "lock-session\n");
}

TEST_F(LockCommandTest, LastViewerLeavingLocksOnlyWithLockSettingOne) {
    Script("xdg-screensaver", 0);
    // The setting that locks comes last, because the record is not cleared between rounds; run
    // earlier, it would make the rounds after it look as if they had locked too.
    for (int setting : {0, 2, -1, 1}) {
        SCOPED_TRACE(setting);
        m_server->SetLockSetting(setting);
        if (!m_server->SocketConnectEnabled()) Listen();
        // Taken before the viewer connects, so it does not include the threads that serve the
        // viewer or the lock.
        const size_t threads = ThreadCount();
        {
            Viewer viewer(m_port);
            ASSERT_TRUE(viewer.Handshake());
        }
        // The lock runs on a thread the leaving client's thread starts; with
        // the thread count back where it was, both have ended. Another
        // thread ending meanwhile can bring the count back early, so the
        // lock that must come is waited for itself.
        if (setting == 1) WaitFor([&] { return Called("xdg-screensaver") == "lock\n"; });
        ASSERT_TRUE(WaitFor([&] { return ThreadCount() <= threads; }));
        // For the other settings the wait above matters as well: a lock started by mistake would
        // by then normally have left its record.
        EXPECT_EQ(Called("xdg-screensaver"), setting == 1 ? "lock\n" : "");
    }
}

}  // namespace
