// The server with the real desktop on a private Xvfb: viewers come and go
// while the desktop thread runs, pointer events move the X pointer, and the
// server shuts down with viewers and the desktop still running.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "hooks/quirnhooks.h"
#include "platform/display.h"
#include "tests/support/zebclient_testsupport.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"

namespace {

constexpr int Width = 320;
constexpr int Height = 200;

// A solid root window colour that every visual shows exactly.
constexpr uint32_t RootColour = 0x3366cc;

class RealDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(Width, Height, 24)) << "Xvfb did not start";
        setenv("DISPLAY", m_x.Name().c_str(), 1);
        ASSERT_EQ(RunProgram({"xsetroot", "-solid", "#3366cc"}), 0);
        m_hooks = LoadHookLibrary();
        m_server = std::make_unique<zebServer>();
        m_server->SetAllowLoopback(true);
        m_server->SetAuthRequired(false);
        m_server->SetAutoPortSelect(false);
        m_server->SetPortNumber(0);
        ASSERT_TRUE(m_server->EnableSocketConnect(true));
        m_port = m_server->PortNumber();
    }
    void TearDown() override {
        m_server.reset();
        if (m_hooks) FreeHookLibrary();
        unsetenv("DISPLAY");
        unlink(PointerLocationFile().c_str());
    }

    std::unique_ptr<viewer::TestViewer> Join() {
        auto client = std::make_unique<viewer::TestViewer>();
        EXPECT_TRUE(client->Connect("127.0.0.1", m_port));
        EXPECT_TRUE(client->Handshake(viewer::TestViewer::Options())) << client->Error();
        return client;
    }
    static bool MostlyRoot(const viewer::TestViewer& client) {
        int root = 0;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) root += client.Decoder().Rgb(x, y) == RootColour;
        // The pointer image may cover a few pixels.
        return root > Width * Height * 95 / 100;
    }

    // Tests of this file run side by side, each with its own screen: each
    // needs its own file for the pointer's place too.
    static std::string PointerLocationFile() {
        return testing::TempDir() + "pointer-location-" + std::to_string(getpid());
    }

    XvfbServer m_x;
    bool m_hooks = false;
    std::unique_ptr<zebServer> m_server;
    int m_port = 0;
};

TEST_F(RealDesktopTest, ViewersSeeTheScreenWhileTheyComeAndGo) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<viewer::TestViewer>> clients;
        for (int i = 0; i < 3; ++i) clients.push_back(Join());
        for (auto& client : clients) {
            ASSERT_EQ(client->Result().width, Width);
            ASSERT_EQ(client->Result().height, Height);
            ASSERT_TRUE(client->SetEncodings({viewer::EncodingHextile, viewer::EncodingCopyRect}));
            ASSERT_TRUE(client->RequestFullUpdate(false));
        }
        for (auto& client : clients) {
            ASSERT_TRUE(client->UpdateUntil([&] { return MostlyRoot(*client); }, 10000))
                << "round " << round << ": " << client->Error();
            EXPECT_EQ(client->Stats().nonZeroPadding, 0u);
        }
        // One leaves in the middle of asking for more.
        clients[1]->RequestFullUpdate(true);
        clients[1]->Close();
        ASSERT_TRUE(clients[0]->RequestFullUpdate(false));
        ASSERT_TRUE(clients[0]->WaitForUpdate(10000)) << clients[0]->Error();
        clients.clear();
        ASSERT_TRUE(testsupport::WaitFor([&] { return m_server->AuthClientCount() == 0; }));
    }
}

TEST_F(RealDesktopTest, PointerEventsMoveTheXPointer) {
    if (!m_hooks) GTEST_SKIP() << "the hook library is not next to the test";
    auto client = Join();
    ASSERT_TRUE(client->PointerEvent(0, 123, 45));
    std::string location;
    const std::string output = PointerLocationFile();
    EXPECT_TRUE(testsupport::WaitFor([&] {
        RunProgram({"xdotool", "getmouselocation"}, {}, 5000, output);
        location = ReadWholeFile(output);
        return location.rfind("x:123 y:45 ", 0) == 0;
    })) << location;
}

// Xvfb cannot change its size, so a stand-in screen resizes under the
// server: the server turns the viewer's y into desktop y and the injection
// turns it back, and both must use the height of the moment. With the height
// kept from start-up on either side, every click lands off by the change.
std::atomic<int> standInHeight{Height};
int StandInScreenHeight() { return standInHeight.load(); }

class StandInScreen {
public:
    StandInScreen() : m_previous(SetScreenHeightSource(StandInScreenHeight)) {}
    ~StandInScreen() { SetScreenHeightSource(m_previous); }

private:
    ScreenHeightSource m_previous;
};

TEST_F(RealDesktopTest, PointerLandsWhereTheViewerPointsAfterAResize) {
    if (!m_hooks) GTEST_SKIP() << "the hook library is not next to the test";
    auto client = Join();
    StandInScreen screen;
    const std::string output = PointerLocationFile();
    struct Case {
        int screenHeight;
        int x, y;
    };
    for (const Case& c : {Case{Height, 120, 45}, Case{Height - 60, 121, 45}, Case{Height + 90, 122, 130}}) {
        standInHeight = c.screenHeight;
        ASSERT_TRUE(client->PointerEvent(0, uint16_t(c.x), uint16_t(c.y)));
        const std::string wanted = "x:" + std::to_string(c.x) + " y:" + std::to_string(c.y) + " ";
        std::string location;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            RunProgram({"xdotool", "getmouselocation"}, {}, 5000, output);
            location = ReadWholeFile(output);
            return location.rfind(wanted, 0) == 0;
        })) << "screen height " << c.screenHeight << ": " << location;
    }
}

TEST_F(RealDesktopTest, ShutdownWithViewersAndDesktopRunning) {
    std::vector<std::unique_ptr<viewer::TestViewer>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Join());
        clients.back()->RequestFullUpdate(false);
    }
    ASSERT_TRUE(clients[0]->WaitForUpdate(10000)) << clients[0]->Error();
    m_server.reset();
    for (auto& client : clients) EXPECT_TRUE(client->WaitForClose(5000));
}

}  // namespace
