// What the log tells a new user, end to end: who connected from which
// address and port, whether they got in and why not, when they left, and
// where the server can be reached. quirn runs at log level 0, so every line
// checked here is one that is always written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "tests/viewer/testviewer.h"

#include "tests/support/profilewriter.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kWaitMs = 20000;
constexpr char kPassword[] = "secret";

// Every line of the log that starts with the text, the rest of each line.
std::vector<std::string> LineEnds(const std::string& log, const std::string& start) {
    std::vector<std::string> ends;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        const size_t from = at + start.size();
        ends.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return ends;
}

// The machine's IPv4 interface addresses apart from loop-back.
// IPv4 outside 127.0.0.0/8, and IPv6 that a viewer elsewhere can use: not
// loop-back, not link-local (that needs the viewer's interface name).
std::set<std::string> NetworkAddresses() {
    std::set<std::string> found;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text).rfind("127.", 0) != 0) found.insert(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) continue;
            inet_ntop(AF_INET6, &address, text, sizeof text);
            found.insert(text);
        }
    }
    freeifaddrs(interfaces);
    return found;
}

bool IPv6Loopback() {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    return bound;
}

class ViewerLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_x.Start(320, 240, 24)); }

    void StartQuirn(TestProfile profile) {
        m_quirn = std::make_unique<QuirnProcess>(m_x.Name());
        profile.Set("AutoPortSelect", 0).Set("PortNumber", 0).Set("LogLevel", 0);
        m_quirn->WriteProfile(profile.Text());
        ASSERT_TRUE(m_quirn->Start());
        ASSERT_TRUE(m_quirn->WaitForLog("quirn : server created ok\n", kWaitMs)) << m_quirn->Output();
        m_port = m_quirn->ListeningPort();
        ASSERT_NE(m_port, 0) << m_quirn->Log();
    }

    // The whole log once quirn has stopped: nothing more can be added then.
    std::string StoppedLog() {
        EXPECT_EQ(m_quirn->Stop(20000), 0) << m_quirn->Output();
        return m_quirn->Log();
    }

    XvfbServer m_x;
    std::unique_ptr<QuirnProcess> m_quirn;
    int m_port = 0;
};

struct Refusal {
    const char* name;
    const char* from;  // the viewer's own address
    const char* to;    // the server address it calls
    const char* password;
    const char* reason;
};

// 127.0.0.1 calling 127.0.0.1 is a loop-back connection; calling 127.0.0.2
// is not, as the two ends differ.
const Refusal kRefusals[] = {
    {"wrong password", "127.0.0.1", "127.0.0.2", "guess", "wrong password"},
    {"address filtered", "127.0.0.9", "127.0.0.2", kPassword, "host filter"},
    {"loop-back", "127.0.0.1", "127.0.0.1", kPassword, "loopback not allowed"},
};

TEST_F(ViewerLog, EachViewerIsNamedByAddressAndPortFromArrivalToDeparture) {
    TestProfile profile;
    profile.Set("AuthRequired", 1).SetPassword(kPassword).Set("AllowLoopback", 0).Set("HTTPConnect", 0);
    profile.Set("AuthHosts", "-127.0.0.9");
    ASSERT_NO_FATAL_FAILURE(StartQuirn(profile));

    for (const Refusal& refusal : kRefusals) {
        viewer::TestViewer refused;
        refused.SetSourceAddress(refusal.from);
        ASSERT_TRUE(refused.Connect(refusal.to, m_port)) << refusal.name << ": " << refused.Error();
        viewer::TestViewer::Options options;
        options.password = refusal.password;
        EXPECT_FALSE(refused.Handshake(options)) << refusal.name;
        const std::string peer = std::string(refusal.from) + ":" + std::to_string(refused.LocalPort());
        EXPECT_TRUE(m_quirn->WaitForLog("zebclient : viewer " + peer + " refused: " + refusal.reason + "\n", kWaitMs))
            << refusal.name << "\n" << m_quirn->Log();
        EXPECT_TRUE(m_quirn->WaitForLog("zebclient : viewer " + peer + " disconnected after 00:00:", kWaitMs))
            << refusal.name;
    }

    viewer::TestViewer welcome;
    ASSERT_TRUE(welcome.Connect("127.0.0.2", m_port));
    viewer::TestViewer::Options options;
    options.password = kPassword;
    ASSERT_TRUE(welcome.Handshake(options)) << welcome.Error() << m_quirn->Log();
    const std::string peer = "127.0.0.1:" + std::to_string(welcome.LocalPort());
    for (const char* step : {" connected\n", " authenticated\n", " accepted\n"})
        EXPECT_TRUE(m_quirn->WaitForLog("zebclient : viewer " + peer + step, kWaitMs)) << step << m_quirn->Log();
    welcome.Close();
    EXPECT_TRUE(m_quirn->WaitForLog("zebclient : viewer " + peer + " disconnected after 00:00:", kWaitMs))
        << m_quirn->Log();

    const std::string log = StoppedLog();
    EXPECT_EQ(LineEnds(log, "zebclient : viewer " + peer + " authenticated").size(), 1u);
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "no password is ever logged";
    EXPECT_EQ(log.find("guess"), std::string::npos) << "no password is ever logged";
}

// The addresses listed are the interfaces' own, never a host name, and the
// browser line comes only with the HTTP server.
TEST_F(ViewerLog, StartUpListsTheAddressesAndTheBrowserPageOnlyWithHttp) {
    std::set<std::string> expected = NetworkAddresses();
    if (expected.empty()) expected.insert("127.0.0.1");
    struct Case {
        int http;
        int loopbackOnly;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{1, 1}}) {
        SCOPED_TRACE("HTTPConnect=" + std::to_string(c.http) + " LoopbackOnly=" + std::to_string(c.loopbackOnly));
        std::string log;
        // With HTTP on, the port 100 below the chosen one may be taken; then
        // quirn says so and the next start gets another pair.
        for (int attempt = 0; attempt < 10; ++attempt) {
            TestProfile profile;
            profile.Set("AuthRequired", 0).Set("HTTPConnect", c.http).Set("LoopbackOnly", c.loopbackOnly);
            ASSERT_NO_FATAL_FAILURE(StartQuirn(profile));
            log = StoppedLog();
            if (log.find("zebserver : HTTP port ") == std::string::npos) break;
        }
        ASSERT_NE(log.find("quirn : shutting down server\n"), std::string::npos) << log;
        const std::set<std::string> want = c.loopbackOnly ? std::set<std::string>{"127.0.0.1"} : expected;
        // The RFB port, which the system chose (the HTTP port is another).
        // One dual-stack socket for every address; 127.0.0.1 and, where the
        // machine has IPv6, ::1 for this machine only, on the same port.
        const std::vector<std::string> listening = LineEnds(log, "zebserver : listening for RFB viewers on ");
        ASSERT_EQ(listening.size(), c.loopbackOnly && IPv6Loopback() ? 2u : 1u) << log;
        for (const std::string& end : listening)
            EXPECT_EQ(end.substr(end.find(" port ")), listening[0].substr(listening[0].find(" port "))) << log;
        const std::string rfbPort = listening[0].substr(listening[0].find(" port ") + 6);
        std::set<std::string> listed;
        for (const std::string& end : LineEnds(log, "zebserver : viewers can connect to ")) {
            EXPECT_EQ(end.substr(end.find(" port ") + 6), rfbPort.substr(0, rfbPort.find(' '))) << end;
            listed.insert(end.substr(0, end.find(" port ")));
        }
        EXPECT_EQ(listed, want) << log;

        std::set<std::string> browsed;
        for (const std::string& end : LineEnds(log, "zebserver : browser viewer at http://"))
            browsed.insert(end[0] == '[' ? end.substr(1, end.find(']') - 1) : end.substr(0, end.find(':')));
        EXPECT_EQ(browsed, c.http ? want : std::set<std::string>{}) << log;
    }
}

}  // namespace
