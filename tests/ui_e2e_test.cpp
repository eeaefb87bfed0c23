// The user interface as a person at the desktop meets it: the tray icon in a
// real XEmbed tray (trayer), its picture following the viewers, the windows
// that signal mode opens, and the accept dialog answered with real keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"

// After the viewer: Xlib's macros (None) would break its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int ScreenWidth = 640;
constexpr int PanelWidth = 100;
constexpr int PanelHeight = 24;

// The screens of the two tray pictures (ui/resources, tools/draw_ui_icons.py).
constexpr unsigned long IdleScreen = 0x78808C;
constexpr unsigned long ConnectedScreen = 0x28C850;

bool HaveProgram(const char* name) {
    return RunProgram({"/bin/sh", "-c", std::string("command -v ") + name + " >/dev/null"}, {}, 5000) == 0;
}

class TrayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("trayer") || !HaveProgram("xdotool")) GTEST_SKIP() << "trayer and xdotool are needed";
        ASSERT_TRUE(m_x.Start(ScreenWidth, 480, 24));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
    }
    void StartTray() {
        m_tray = SpawnProgram({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                               std::to_string(PanelWidth), "--heighttype", "pixel", "--height",
                               std::to_string(PanelHeight), "--SetDockType", "false", "--expand", "false"},
                              {"DISPLAY=" + m_x.Name()}, "/dev/null");
        // Ready once it owns the tray selection that programs look for.
        const Atom selection = XInternAtom(m_display, "_NET_SYSTEM_TRAY_S0", False);
        ASSERT_TRUE(WaitFor([&] { return XGetSelectionOwner(m_display, selection) != None; }, 15000));
    }
    void TearDown() override {
        if (m_quirn) {
            m_quirn->RunSignal({"-kill"});
            m_quirn->WaitExit(20000);
        }
        if (m_tray > 0) {
            kill(m_tray, SIGTERM);
            WaitProgram(m_tray, 5000);
        }
        if (m_display) XCloseDisplay(m_display);
    }

    void StartQuirn(const std::string& extra = "", int logLevel = 1) {
        m_quirn = std::make_unique<QuirnProcess>(m_x.Name());
        m_quirn->WriteProfile("[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
                              "\nHTTPConnect=0\nLogLevel=" + std::to_string(logLevel) + "\n" + extra);
        ASSERT_TRUE(m_quirn->Start());
        ASSERT_TRUE(m_quirn->WaitForLog("zebsockconnect : started socket connection thread", 20000))
            << m_quirn->Output();
        m_port = m_quirn->ListeningPort();
        ASSERT_NE(m_port, 0) << m_quirn->Log();
    }

    // The running copy is published a moment after its listener starts.
    bool Signal(const std::string& option) {
        return WaitFor([&] { return m_quirn->RunSignal({option}) == 0; }, 10000);
    }

    // Pixels of the tray panel (top right corner) that have the colour.
    int PanelPixels(unsigned long colour) {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), ScreenWidth - PanelWidth, 0, PanelWidth,
                                  PanelHeight, AllPlanes, ZPixmap);
        if (!image) return 0;
        int count = 0;
        for (int y = 0; y < PanelHeight; ++y)
            for (int x = 0; x < PanelWidth; ++x) count += (XGetPixel(image, x, y) & 0xFFFFFF) == colour;
        XDestroyImage(image);
        return count;
    }
    // The widget module, and with it Qt, is in the running copy.
    bool WidgetsLoaded() {
        const std::string maps = ReadWholeFile("/proc/" + std::to_string(m_quirn->Pid()) + "/maps");
        return maps.find("/libquirnui.so") != std::string::npos || maps.find("libQt6") != std::string::npos;
    }
    // The tray shows that picture and not the other one.
    bool TrayShows(unsigned long colour, unsigned long other) {
        return WaitFor([&] { return PanelPixels(colour) > 20 && PanelPixels(other) == 0; }, 15000);
    }

    std::string FindWindow(const std::string& title) {
        std::string found;
        WaitFor([&] {
            const std::string output = m_quirn->Home() + "/xdotool.txt";
            if (RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                           {"DISPLAY=" + m_x.Name()}, 5000, output) != 0)
                return false;
            found = ReadWholeFile(output);
            found = found.substr(0, found.find('\n'));
            return !found.empty();
        }, 15000);
        return found;
    }
    bool PressKey(const std::string& window, const char* key) {
        const std::vector<std::string> environment = {"DISPLAY=" + m_x.Name()};
        return RunProgram({"xdotool", "windowfocus", "--sync", window}, environment, 5000) == 0 &&
               RunProgram({"xdotool", "key", key}, environment, 5000) == 0;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    pid_t m_tray = -1;
    int m_port = 0;
    std::unique_ptr<QuirnProcess> m_quirn;
};

TEST_F(TrayEndToEnd, IconFollowsTheAuthenticatedViewers) {
    StartTray();
    StartQuirn();
    ASSERT_TRUE(TrayShows(IdleScreen, ConnectedScreen)) << "no idle icon in the tray";

    auto viewer = std::make_unique<viewer::TestViewer>();
    ASSERT_TRUE(viewer->Connect("127.0.0.1", m_port));
    // Connected but not through the handshake: still idle.
    ASSERT_TRUE(viewer->ReadServerVersion());
    EXPECT_GT(PanelPixels(IdleScreen), 20);
    viewer = std::make_unique<viewer::TestViewer>();
    ASSERT_TRUE(viewer->Connect("127.0.0.1", m_port));
    ASSERT_TRUE(viewer->Handshake({})) << viewer->Error();
    EXPECT_TRUE(TrayShows(ConnectedScreen, IdleScreen)) << "no connected icon";

    viewer.reset();
    EXPECT_TRUE(TrayShows(IdleScreen, ConnectedScreen)) << "icon not idle again";
}

// The person at the desktop is told of each viewer that comes and goes,
// unless NotifyViewers is off. The listing that follows the departure comes
// after the decision to tell, so the log is complete once it is there.
TEST_F(TrayEndToEnd, ViewersComingAndGoingAreAnnouncedUnlessSwitchedOff) {
    StartTray();
    for (const char* setting : {"", "NotifyViewers=0\n"}) {
        const bool announced = *setting == 0;
        StartQuirn(setting, 9);
        ASSERT_TRUE(TrayShows(IdleScreen, ConnectedScreen)) << setting;
        {
            viewer::TestViewer viewer;
            ASSERT_TRUE(viewer.Connect("127.0.0.1", m_port));
            ASSERT_TRUE(viewer.Handshake({})) << viewer.Error();
            ASSERT_TRUE(m_quirn->WaitForLog("zebmenu : 1 viewers listed", 15000)) << m_quirn->Log();
        }
        ASSERT_TRUE(m_quirn->WaitForLog("zebmenu : 0 viewers listed", 15000)) << m_quirn->Log();
        const std::string log = m_quirn->Log();
        for (const char* line : {"zebmenu : telling the user: viewer 127.0.0.1 connected",
                                 "zebmenu : telling the user: viewer 127.0.0.1 disconnected"})
            EXPECT_EQ(log.find(line) != std::string::npos, announced) << setting << line << "\n" << log;
        m_quirn->RunSignal({"-kill"});
        EXPECT_EQ(m_quirn->WaitExit(20000), 0);
        m_quirn.reset();
    }
}

// Qt is loaded only for something to show: not for a display without a
// tray, but as soon as a tray appears.
TEST_F(TrayEndToEnd, WidgetsAreLoadedOnlyOnceATrayAppears) {
    StartQuirn("", 9);
    {
        viewer::TestViewer viewer;
        ASSERT_TRUE(viewer.Connect("127.0.0.1", m_port));
        ASSERT_TRUE(viewer.Handshake({})) << viewer.Error();
    }
    // The tray window handles the viewer's leaving after its arrival, which
    // looked for a tray to show the connected icon in.
    ASSERT_TRUE(m_quirn->WaitForLog("quirn : message 4099 received", 15000)) << m_quirn->Log();
    EXPECT_FALSE(WidgetsLoaded());

    StartTray();
    EXPECT_TRUE(TrayShows(IdleScreen, ConnectedScreen)) << "no icon in the tray that came later";
    EXPECT_TRUE(WidgetsLoaded());
}

TEST_F(TrayEndToEnd, SignalModeOpensTheAboutBoxAndTheNotebook) {
    StartTray();
    StartQuirn();
    ASSERT_TRUE(Signal("-about"));
    const std::string about = FindWindow("About");
    EXPECT_FALSE(about.empty());
    ASSERT_TRUE(Signal("-settings"));
    EXPECT_FALSE(FindWindow("QUIRN Properties").empty());
    ASSERT_TRUE(Signal("-connect"));
    EXPECT_FALSE(FindWindow("Initiate Outgoing Connection \\(Add New Client\\)").empty());
    // The About box answers its OK while the other dialogs stay open.
    ASSERT_TRUE(PressKey(about, "Return"));
    EXPECT_TRUE(WaitFor([&] {
        return RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^About$"}, {"DISPLAY=" + m_x.Name()},
                          5000) != 0;
    }, 10000));
}

// A viewer from a "?" host waits for the person at the desktop.
TEST_F(TrayEndToEnd, QueriedViewerWaitsForTheAnswer) {
    StartTray();
    StartQuirn("AuthHosts=?127.0.0.1\nQueryTimeout=1\n");
    // The notebook open at the same time must not keep the answer from arriving.
    ASSERT_TRUE(Signal("-settings"));
    ASSERT_FALSE(FindWindow("QUIRN Properties").empty());
    // Opening the notebook applies the stored settings again, and with them
    // port 0: the listener now has another port of the system's choosing.
    m_port = m_quirn->ListeningPort();
    ASSERT_NE(m_port, 0) << m_quirn->Log();

    struct Case {
        const char* key;  // nullptr: nobody answers
        bool admitted;
    };
    for (const Case& item : {Case{"Return", true}, Case{"Escape", false}, Case{nullptr, false}}) {
        const char* name = item.key ? item.key : "time-out";
        viewer::TestViewer client;
        ASSERT_TRUE(client.Connect("127.0.0.1", m_port)) << name;
        std::atomic<bool> done{false};
        std::thread handshake([&] {
            client.Handshake({});
            done = true;
        });
        const std::string dialog = FindWindow("Accept QUIRN Connection\\?");
        EXPECT_FALSE(dialog.empty()) << name;
        if (item.key && !dialog.empty()) {
            EXPECT_TRUE(PressKey(dialog, item.key)) << name;
        }
        EXPECT_TRUE(WaitFor([&] { return done.load(); }, 20000)) << name;
        handshake.join();
        EXPECT_EQ(client.Result().serverInitReceived, item.admitted) << name;
        EXPECT_EQ(client.Result().securityType, item.admitted ? 1 : 0) << name;
    }
}

// Without a tray nothing has loaded the widgets when the first question
// comes from a viewer's thread: the main thread starts them for it.
TEST_F(TrayEndToEnd, FirstQuestionStartsTheWidgets) {
    StartQuirn("AuthHosts=?127.0.0.1\nQueryTimeout=30\n");
    ASSERT_FALSE(WidgetsLoaded());
    viewer::TestViewer client;
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    std::atomic<bool> done{false};
    std::thread handshake([&] {
        client.Handshake({});
        done = true;
    });
    const std::string dialog = FindWindow("Accept QUIRN Connection\\?");
    EXPECT_FALSE(dialog.empty());
    if (!dialog.empty()) {
        EXPECT_TRUE(PressKey(dialog, "Return"));
    }
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 40000));
    handshake.join();
    EXPECT_TRUE(client.Result().serverInitReceived);
}

// An X server that takes no more clients cannot show the question: the
// viewer is turned away as when no one answers, and the server goes on.
TEST_F(TrayEndToEnd, DisplayTakingNoMoreClientsLeavesTheServerServing) {
    StartQuirn("AuthHosts=?127.0.0.1\nQueryTimeout=30\n");
    ASSERT_FALSE(WidgetsLoaded());
    std::vector<Display*> filling;
    for (int i = 0; i < 2000; ++i) {
        Display* display = XOpenDisplay(m_x.Name().c_str());
        if (!display) break;
        filling.push_back(display);
    }
    ASSERT_LT(filling.size(), 2000u) << "the X server never refused a client";
    viewer::TestViewer client;
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    client.Handshake({});
    EXPECT_FALSE(client.Result().serverInitReceived);
    for (Display* display : filling) XCloseDisplay(display);
    EXPECT_TRUE(m_quirn->WaitForLog("zebmainloop : the user interface could not start", 5000)) << m_quirn->Log();
    EXPECT_TRUE(m_quirn->Running()) << m_quirn->Output();
}

// With Qt loaded its own connection breaks too; the server still ends in
// order, status 0.
TEST_F(TrayEndToEnd, XServerGoingAwayWithTheWidgetsEndsQuirnCleanly) {
    StartTray();
    StartQuirn();
    ASSERT_TRUE(TrayShows(IdleScreen, ConnectedScreen));
    ASSERT_TRUE(WidgetsLoaded());
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_x.Kill();
    EXPECT_EQ(m_quirn->WaitExit(20000), 0) << m_quirn->Output();
    m_quirn.reset();
}

}  // namespace
