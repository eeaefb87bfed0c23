#include "ui/zebmenu.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QRegularExpression>
#include <cstdlib>
#include <set>

#include "tests/support/offscreenapp.h"
#include "tests/support/zebclient_testsupport.h"
#include "ui/zebtrayicon.h"

using namespace testsupport;

namespace {

TEST(TrayTitle, AddressesInLookUpOrderCutAtTheLimit) {
    using Address = std::array<uint8_t, 4>;
    struct Case {
        std::vector<Address> addresses;
        size_t limit;
        const char* text;
    };
    const Case cases[] = {
        {{{192, 168, 0, 7}}, 247, "192.168.0.7"},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 247, "10.0.0.1, 127.0.1.1"},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 10, "10.0.0.1, "},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 12, "10.0.0.1, 12"},
        {{{255, 255, 255, 255}}, 5, "255.2"},
        {{}, 247, ""},
    };
    for (const Case& item : cases) EXPECT_EQ(FormatAddressList(item.addresses, item.limit), item.text);
    // Uncut, 40 addresses of 15 characters and 39 separators of 2 would give 678 characters.
    std::vector<Address> many(40, Address{100, 100, 100, 100});
    EXPECT_EQ(FormatAddressList(many, 247).size(), 247u);
}

TEST(ViewerCaption, AddressLocalTimeAndViewOnly) {
    setenv("TZ", "CET-1", 1);  // an hour east of UTC, no summer time
    tzset();
    const time_t noon = 1700000000 - 1700000000 % 86400 + 12 * 3600;  // 12:00 UTC
    struct Case {
        time_t since;
        bool viewOnly;
        const char* caption;
    };
    const Case cases[] = {
        {noon + 65 * 60, false, "10.0.0.2 since 14:05"},
        {noon - 13 * 3600, true, "10.0.0.2 since 00:00, view-only"},
        {noon - 13 * 3600 - 60, false, "10.0.0.2 since 13 Nov 23:59"},  // the day before
    };
    for (const Case& item : cases)
        EXPECT_EQ(ViewerCaption("10.0.0.2", item.since, item.viewOnly, noon + 2 * 3600), item.caption) << item.since;
    unsetenv("TZ");
    tzset();
}

TEST(DesktopAddress, FirstReachableAddressWithTheRfbPortAndTheBrowserPage) {
    using Address = std::array<uint8_t, 4>;
    struct Case {
        std::vector<Address> candidates;
        std::vector<std::string> ipv6Candidates;
        int httpPort;
        const char* text;
    };
    const Case cases[] = {
        {{{127, 0, 1, 1}, {192, 168, 0, 7}, {10, 0, 0, 1}}, {"2001:db8::7"}, 0, "192.168.0.7:5901"},
        {{{10, 0, 0, 1}}, {}, 5801, "10.0.0.1:5901\nhttp://10.0.0.1:5801/viewer.html"},
        {{{127, 0, 0, 1}, {0, 0, 0, 0}}, {}, 0, "127.0.0.1:5901"},
        {{}, {}, 5801, "127.0.0.1:5901\nhttp://127.0.0.1:5801/viewer.html"},
        // A network without IPv4: the first address other machines reach.
        {{{127, 0, 0, 1}}, {"::1", "fe80::1", "::ffff:10.0.0.1", "2001:db8::7"}, 5801,
         "[2001:db8::7]:5901\nhttp://[2001:db8::7]:5801/viewer.html"},
        {{}, {"::1", "fe80::2"}, 0, "127.0.0.1:5901"},
    };
    for (const Case& item : cases)
        EXPECT_EQ(DesktopAddressText(ChooseDesktopHost(item.candidates, item.ipv6Candidates), 5901, item.httpPort),
                  item.text)
            << item.text;
}

// The tray's own items against a real server with real viewers.
class TrayMenuTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        theTestTime = time(nullptr);  // the viewers connect today
        OffscreenApplication();
        Listen();
        zebServer* server = m_server.get();
        m_tray = std::make_unique<zebTrayIcon>(0, "QUIRN: test", zebTrayActions{
            .disconnectViewer = [server](const zebViewerEntry& viewer) { DisconnectViewer(*server, viewer); },
            .desktopAddress = [server] { return DesktopAddress(*server); },
        });
    }
    void TearDown() override {
        m_tray.reset();
        ServerFixture::TearDown();
    }
    // A viewer through the handshake from its own loop-back address.
    std::unique_ptr<Viewer> ViewerFrom(uint32_t source) {
        auto viewer = std::make_unique<Viewer>(m_port, 5000, 0, INADDR_LOOPBACK, source);
        EXPECT_TRUE(viewer->Handshake());
        return viewer;
    }
    QStringList Captions() {
        QStringList captions;
        for (QAction* action : m_tray->ViewersMenu()->actions()) captions << action->text();
        return captions;
    }

    std::unique_ptr<zebTrayIcon> m_tray;
};

TEST_F(TrayMenuTest, ViewersAreListedAndOneIsDisconnectedAlone) {
    EXPECT_EQ(Captions(), QStringList{"No viewer is connected"});
    std::unique_ptr<Viewer> first = ViewerFrom(0x7F000002);
    std::unique_ptr<Viewer> second = ViewerFrom(0x7F000003);
    ASSERT_TRUE(WaitForCounts(2, 0));
    const zebClientId secondId = m_server->AuthClientList().back();
    m_server->SetClientKeyboard(secondId, false);
    m_server->SetClientPointer(secondId, false);
    m_tray->SetViewers(ViewerEntries(*m_server));

    const QStringList captions = Captions();
    ASSERT_EQ(captions.size(), 2);
    const QRegularExpression form("^127\\.0\\.0\\.([23]) since \\d\\d:\\d\\d(, view-only)?$");
    for (int index = 0; index < 2; ++index) {
        const QRegularExpressionMatch match = form.match(captions[index]);
        ASSERT_TRUE(match.hasMatch()) << captions[index].toStdString();
        EXPECT_EQ(match.captured(1), QString::number(index + 2));
        EXPECT_EQ(match.hasCaptured(2), index == 1) << captions[index].toStdString();
    }

    QMenu* entry = m_tray->ViewersMenu()->findChild<QMenu*>("127.0.0.2");
    ASSERT_NE(entry, nullptr);
    entry->findChild<QAction*>("disconnect")->trigger();
    EXPECT_TRUE(first->ClosedByServer());
    ASSERT_TRUE(WaitForCounts(1, 0));
    EXPECT_EQ(m_server->ClientName(m_server->AuthClientList().front()), "127.0.0.3");
    ExpectPicture(*second);  // still served
}

// A stale entry whose id has passed to a newcomer must not end the newcomer.
TEST_F(TrayMenuTest, StaleEntryDisconnectsNobody) {
    std::unique_ptr<Viewer> viewer = ViewerFrom(0x7F000002);
    ASSERT_TRUE(WaitForCounts(1, 0));
    zebViewerEntry entry = ViewerEntries(*m_server).front();
    entry.since -= 1;
    DisconnectViewer(*m_server, entry);
    ExpectPicture(*viewer);
    EXPECT_EQ(m_server->AuthClientCount(), 1);
}

std::set<std::string> InterfaceAddresses() {
    std::set<std::string> addresses;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return addresses;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        addresses.insert(text);
    }
    freeifaddrs(interfaces);
    return addresses;
}

TEST_F(TrayMenuTest, CopyPutsTheMachinesAddressAndPortOnTheClipboard) {
    QApplication::clipboard()->setText("before");
    m_tray->Menu()->findChild<QAction*>("copyAddress")->trigger();
    const QString text = QApplication::clipboard()->text();
    const QRegularExpressionMatch match = QRegularExpression("^(\\d+\\.\\d+\\.\\d+\\.\\d+):(\\d+)$").match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();  // no HTTP server: no browser page
    EXPECT_EQ(match.captured(2).toInt(), m_port);
    const std::string host = match.captured(1).toStdString();
    const std::set<std::string> interfaces = InterfaceAddresses();
    const bool onlyLoopback = std::all_of(interfaces.begin(), interfaces.end(),
                                          [](const std::string& address) { return address.rfind("127.", 0) == 0; });
    if (onlyLoopback) {
        EXPECT_EQ(host, "127.0.0.1");
    } else {
        EXPECT_TRUE(interfaces.count(host)) << host;
        EXPECT_NE(host.rfind("127.", 0), 0u) << host;
    }

    m_server->SetLoopbackOnly(true);  // nothing but this machine reaches it now
    m_port = m_server->PortNumber();
    m_tray->Menu()->findChild<QAction*>("copyAddress")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QString("127.0.0.1:%1").arg(m_port));
}

}  // namespace
