// The listener over IPv6 and IPv4 on real sockets: both families reach one
// listener and are named as themselves, the host filter tells them apart,
// the listen address binds only there, LoopbackOnly keeps a second IPv6
// address out, and a machine without ::1 still listens on IPv4.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <string>

#include "server/zebclient.h"
#include "server/zebserver.h"
#include "tests/support/kernelipv6.h"
#include "tests/support/zebclient_testsupport.h"

using namespace testsupport;

namespace {

#define REQUIRE_IPV6()                                                              \
    if (!KernelHasIPv6()) GTEST_SKIP() << "this kernel has no IPv6 (AF_INET6 is not supported)"

constexpr char OwnNamespace[] = "QUIRN_TEST_IPV6_NETNS";

bool NamespacePossible() {
    return RunProgram({"sh", "-c", "command -v ip >/dev/null && unshare -n true"}, {}, 20000) == 0;
}

// Runs the current test again in a network namespace of its own, set up by
// the shell commands given (as root, as in CI), and reports how it went.
void RerunInOwnNamespace(const std::string& setUp) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string output = std::filesystem::temp_directory_path() / ("quirn-ipv6-" + std::to_string(getpid()));
    const std::string script = "ip link set lo up && " + setUp + " && exec \"$0\" --gtest_filter=" + name;
    const int status =
        RunProgram({"unshare", "-n", "sh", "-c", script, self}, {std::string(OwnNamespace) + "=1"}, 120000, output);
    const std::string report = ReadWholeFile(output);
    std::filesystem::remove(output);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
}

// Goes on with the test inside the namespace only.
#define IN_OWN_NAMESPACE(setUp)                                                                        \
    if (!getenv(OwnNamespace)) {                                                                       \
        if (!NamespacePossible())                                                                      \
            GTEST_SKIP() << "a second address needs a network namespace of the test's own, and "       \
                            "unshare -n needs root and ip from iproute2";                              \
        RerunInOwnNamespace(setUp);                                                                    \
        return;                                                                                        \
    }

class IPv6ServerTest : public ServerFixture {
protected:
    bool Admitted(const std::string& host) {
        Viewer viewer(host, m_port);
        return viewer.Connected() && viewer.Handshake();
    }
    bool Reaches(const std::string& host) { return Viewer(host, m_port).Connected(); }
};

// One dual-stack listener takes both families. An IPv4 viewer arrives as
// ::ffff:127.0.0.1 and is named, logged and filtered as 127.0.0.1; ::1 is
// named as itself, with its port in brackets apart from the address.
TEST_F(IPv6ServerTest, BothFamiliesAreNamedAndFilteredAsThemselves) {
    REQUIRE_IPV6();
    Listen();
    EXPECT_TRUE(m_log.Contains("listening for RFB viewers on :: port " + std::to_string(m_port) +
                               " (every address, IPv6 and IPv4)\n"))
        << m_log.Text();
    struct Case {
        const char* filter;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = {
        {"-:+127.0.0.1", true, false},
        {"-:+127", true, false},
        {"-:+[::1]", false, true},
        {"-:+[0:0:0::1/128]", false, true},
        {"-:+[::ffff:127.0.0.0/104]", true, false},  // the mapped range is the IPv4 viewer's
        {"+:-[::/0]", false, false},                 // every IPv6 address, the mapped ones too
        {"+:-[::1]", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        m_server->SetAuthHosts(c.filter);
        EXPECT_EQ(Admitted("127.0.0.1"), c.ipv4);
        EXPECT_EQ(Admitted("::1"), c.ipv6);
    }
    m_server->SetAuthHosts(nullptr);
    Viewer ipv4("127.0.0.1", m_port);
    Viewer ipv6("::1", m_port);
    ASSERT_TRUE(ipv4.Handshake());
    ASSERT_TRUE(ipv6.Handshake());
    ASSERT_TRUE(WaitForCounts(2, 0));
    std::vector<std::string> peers;
    for (zebClientId id : m_server->AuthClientList()) peers.push_back(m_server->GetClient(id)->GetPeer());
    std::sort(peers.begin(), peers.end());
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u) << peers[0];
    EXPECT_EQ(peers[1].rfind("[::1]:", 0), 0u) << peers[1];
    EXPECT_TRUE(m_log.Contains("zebsockconnect : accepted connection from 127.0.0.1\n")) << m_log.Text();
    EXPECT_TRUE(m_log.Contains("zebsockconnect : accepted connection from ::1\n")) << m_log.Text();
    EXPECT_FALSE(m_log.Contains("::ffff:127.0.0.1")) << m_log.Text();
}

// Connections that have not authenticated get a share per address: a flood
// from ::1 is one address, which crowds out only itself.
TEST_F(IPv6ServerTest, AnIPv6AddressHoldsOneShareOfTheWaitingConnections) {
    REQUIRE_IPV6();
    Listen();
    Viewer ipv4("127.0.0.1", m_port);
    ASSERT_TRUE(ipv4.Connected());
    std::vector<std::unique_ptr<Viewer>> flood;
    for (size_t i = 0; i <= zebServer::MaxUnauthClientsPerHost; ++i) {
        flood.push_back(std::make_unique<Viewer>("::1", m_port));
        ASSERT_TRUE(flood.back()->Connected());
        if (i == 0) {
            ASSERT_TRUE(WaitForCounts(0, 2));
        }
    }
    // The first from ::1 made room for the last; the IPv4 viewer kept its place.
    EXPECT_TRUE(flood.front()->ClosedByServer());
    EXPECT_TRUE(ipv4.Handshake()) << m_log.Text();
    EXPECT_TRUE(m_log.Contains("zebserver : too many unauthenticated connections - closing the oldest")) << m_log.Text();
}

// The listen address takes the place of every address, for both the
// address family it names and the other; text that names no address of
// this machine leaves the server without a listener and says why.
TEST_F(IPv6ServerTest, ListenAddressBindsOnlyThere) {
    REQUIRE_IPV6();
    struct Case {
        const char* address;
        bool ipv4;
        bool ipv6;
    };
    for (const Case& c : {Case{"::1", false, true}, Case{"127.0.0.1", true, false}, Case{"", true, true}}) {
        SCOPED_TRACE(std::string("ListenAddress=") + c.address);
        ASSERT_TRUE(m_server->SetListenAddress(c.address));
        m_server->SetPortNumber(0);
        Listen();
        EXPECT_EQ(Reaches("127.0.0.1"), c.ipv4);
        EXPECT_EQ(Reaches("::1"), c.ipv6);
        if (*c.address) {
            EXPECT_TRUE(m_log.Contains("listening for RFB viewers on " + std::string(c.address) + " port " +
                                       std::to_string(m_port) + " (this address only)\n"))
                << m_log.Text();
        }
        ASSERT_TRUE(m_server->EnableSocketConnect(false));
    }
    const std::pair<const char*, const char*> refused[] = {
        {"localhost", "ListenAddress \"localhost\" is no numeric IPv4 or IPv6 address"},
        {"192.0.2.254", "ListenAddress 192.0.2.254 is no address of this machine"},
    };
    for (const auto& [address, said] : refused) {
        ASSERT_TRUE(m_server->SetListenAddress(address));
        EXPECT_FALSE(m_server->EnableSocketConnect(true));
        EXPECT_TRUE(m_log.Contains(said)) << m_log.Text();
        EXPECT_TRUE(m_log.Contains(std::string("cannot listen on ") + address)) << m_log.Text();
    }
    // The search for a free port stops at once: no port helps there.
    m_server->SetAutoPortSelect(true);
    ASSERT_TRUE(m_server->SetListenAddress("192.0.2.253"));
    EXPECT_FALSE(m_server->EnableSocketConnect(true));
    EXPECT_EQ(m_log.Count("ListenAddress 192.0.2.253 is no address of this machine"), 1u) << m_log.Text();
    EXPECT_TRUE(m_log.Contains("zebserver : cannot listen on 192.0.2.253 port ")) << m_log.Text();
}

// fd00::1 on the namespace's loop-back interface is an address of this
// machine that is not a loop-back one: LoopbackOnly keeps it out while
// 127.0.0.1 and ::1 get in, and it is let in once LoopbackOnly is off.
TEST_F(IPv6ServerTest, LoopbackOnlyRefusesAnIPv6AddressOutsideLoopback) {
    REQUIRE_IPV6();
    IN_OWN_NAMESPACE("ip -6 addr add fd00::1/128 dev lo nodad");
    m_server->SetLoopbackOnly(true);
    Listen();
    EXPECT_TRUE(Admitted("127.0.0.1"));
    EXPECT_TRUE(Admitted("::1"));
    EXPECT_FALSE(Reaches("fd00::1")) << "a loop-back-only listener took a connection to fd00::1";

    ASSERT_TRUE(m_server->SetLoopbackOnly(false));
    ASSERT_TRUE(m_server->SocketConnectEnabled());
    EXPECT_TRUE(Admitted("fd00::1"));
    EXPECT_TRUE(m_log.Contains("zebsockconnect : accepted connection from fd00::1\n")) << m_log.Text();
    // The address filter and the listen address know it too.
    m_server->SetAuthHosts("-:+[fd00::/16]");
    EXPECT_TRUE(Admitted("fd00::1"));
    EXPECT_FALSE(Admitted("::1"));
    m_server->SetAuthHosts(nullptr);
    ASSERT_TRUE(m_server->SetListenAddress("fd00::1"));
    EXPECT_TRUE(Admitted("fd00::1"));
    EXPECT_FALSE(Reaches("::1"));
    EXPECT_FALSE(Reaches("127.0.0.1"));
}

// Without ::1 (IPv6 switched off on the loop-back interface) the server
// says so and listens on 127.0.0.1 alone; listening everywhere still takes
// IPv4 viewers.
TEST_F(IPv6ServerTest, WithoutIPv6LoopbackTheListenerFallsBackToIPv4) {
    REQUIRE_IPV6();
    IN_OWN_NAMESPACE("echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6");
    m_server->SetLoopbackOnly(true);
    Listen();
    EXPECT_TRUE(m_log.Contains("zebsockconnect : no IPv6 loop-back address")) << m_log.Text();
    EXPECT_TRUE(Admitted("127.0.0.1"));
    EXPECT_FALSE(Reaches("::1"));
    ASSERT_TRUE(m_server->SetLoopbackOnly(false));
    ASSERT_TRUE(m_server->SocketConnectEnabled());
    EXPECT_TRUE(Admitted("127.0.0.1"));
}

}  // namespace
