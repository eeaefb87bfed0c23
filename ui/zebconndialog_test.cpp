#include "ui/zebconndialog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <mutex>

#include "platform/msgbox.h"
#include "platform/vsocket.h"
#include "server/zebserver.h"
#include "tests/support/offscreenapp.h"

namespace {

// Boxes are recorded on whichever thread raises them: the test's own for bad text, a connecting
// thread for a failed connection.
std::mutex boxLock;
std::vector<std::string> boxes;

void RecordBox(const std::string& text, const std::string& caption, MsgBoxKind kind) {
    std::lock_guard held(boxLock);
    EXPECT_EQ(caption, "Outgoing Connection");
    EXPECT_EQ(kind, MsgBoxKind::Warning);
    boxes.push_back(text);
}

size_t BoxCount() {
    std::lock_guard held(boxLock);
    return boxes.size();
}

// Takes the connections the dialog makes and never serves them.
class CountingServer : public zebServer {
public:
    // Runs on the connecting thread, which gives up the socket here, hence the delete and the
    // atomic count.
    int AddClient(VSocket* socket, bool authenticated, bool shared) override {
        EXPECT_TRUE(authenticated);
        EXPECT_TRUE(shared);
        delete socket;
        ++added;
        return 1;
    }
    std::atomic<int> added{0};
};

class ConnDialogTest : public testing::Test {
protected:
    void SetUp() override {
        OffscreenApplication();
        boxes.clear();
        SetMessageBoxHandler(RecordBox);
    }
    void TearDown() override { SetMessageBoxHandler(nullptr); }
};

TEST(OutgoingTarget, HostDisplayAndPortForms) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"viewerhost", true, "viewerhost", 5500},
        {"viewerhost:1", true, "viewerhost", 5501},
        {"viewerhost:99", true, "viewerhost", 5599},
        {"viewerhost:100", true, "viewerhost", 100},
        {"viewerhost:5500", true, "viewerhost", 5500},
        {"10.1.2.3:7", true, "10.1.2.3", 5507},
        {"viewerhost::5901", true, "viewerhost", 5901},
        {"viewerhost::1", true, "viewerhost", 1},
        {"viewerhost:65535", true, "viewerhost", 65535},
        {" viewerhost:2 ", true, "viewerhost", 5502},
        {"[::1]", true, "::1", 5500},
        {"[::1]:2", true, "::1", 5502},
        {"[::1]::5999", true, "::1", 5999},
        {"[fe80::1%eth0]::7", true, "fe80::1%eth0", 7},
        {"", false, "", 0},
        {":1", false, "", 0},
        {":", false, "", 0},
        {"::5901", false, "", 0},
        {"viewerhost:", false, "", 0},
        {"viewerhost:abc", false, "", 0},
        {"viewerhost:1x", false, "", 0},
        {"viewerhost:-1", false, "", 0},
        {"viewerhost::", false, "", 0},
        {"viewerhost:::1", false, "", 0},
        {"viewerhost::0", false, "", 0},
        {"viewerhost:65536", false, "", 0},
        {"viewerhost::99999999999", false, "", 0},
        {"viewer host", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[]:1", false, "", 0},
        {"[viewerhost]:1", false, "", 0},
    };
    for (const Case& item : cases) {
        const std::optional<zebOutgoingTarget> target = ParseOutgoingTarget(item.text);
        ASSERT_EQ(target.has_value(), item.valid) << item.text;
        if (!target) continue;
        EXPECT_EQ(target->host, item.host) << item.text;
        EXPECT_EQ(target->port, item.port) << item.text;
    }
}

TEST_F(ConnDialogTest, TextWithoutHostWarnsAndKeepsTheDialogOpen) {
    CountingServer server;
    for (const char* text : {"", ":5", ":"}) {
        boxes.clear();
        zebConnDialog dialog(&server);
        EXPECT_EQ(dialog.windowTitle(), "Initiate Outgoing Connection (Add New Client)");
        // Shown first, so that isVisible below can tell an open dialog from a closed one.
        dialog.show();
        QSignalSpy finished(&dialog, &QDialog::finished);
        QTest::keyClicks(dialog.findChild<QLineEdit*>("127"), text);
        QTest::keyClick(&dialog, Qt::Key_Return);
        // No wait is needed: Confirm raises this box on the test's own thread before keyClick
        // returns.
        ASSERT_EQ(BoxCount(), 1u) << text;
        EXPECT_EQ(boxes[0], "Unable to process specified hostname and display/port");
        EXPECT_TRUE(dialog.isVisible()) << text;
        EXPECT_EQ(finished.count(), 0) << text;
    }
}

TEST_F(ConnDialogTest, ConnectsOutOrReportsTheFailure) {
    CountingServer server;
    VSocket listening;
    ASSERT_TRUE(listening.Create());
    ASSERT_TRUE(listening.Bind(0, true));
    ASSERT_TRUE(listening.Listen());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Port 0 lets the system pick a free one; getsockname tells which.
    ASSERT_EQ(getsockname(listening.Handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int port = ntohs(bound.sin_port);

    zebConnDialog dialog(&server);
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::keyClicks(dialog.findChild<QLineEdit*>("127"), QString("127.0.0.1:%1").arg(port));
    QTest::keyClick(&dialog, Qt::Key_Return);
    // Already closed here, whatever becomes of the connection.
    EXPECT_EQ(finished.count(), 1);
    // The connection succeeds before Accept is called because the listening socket's queue takes
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.added.load() == 1; }, 10000));
    EXPECT_EQ(BoxCount(), 0u);
    std::unique_ptr<VSocket> accepted(listening.Accept());
    EXPECT_NE(accepted, nullptr);

    listening.Close();  // nobody listens there any more
    StartDialogConnection(&server, "127.0.0.1", port);
    // Cut to 16 bits, 70000 would be port 4464; the thread refuses it instead of dialling that.
    StartDialogConnection(&server, "127.0.0.1", 70000);  // no such port
    ASSERT_TRUE(QTest::qWaitFor([] { return BoxCount() == 2; }, 10000));
    // Both failures give the same text, so it does not matter which thread finishes first.
    EXPECT_EQ(boxes[0], "Failed to connect to listening ZEB viewer");
    EXPECT_EQ(boxes[1], "Failed to connect to listening ZEB viewer");
    EXPECT_EQ(server.added.load(), 1);
}

}  // namespace
