// The Java viewer as a person gets it: the archive is fetched from quirn's
// HTTP server, run with "java -jar" on a second X server, logs in through its
// password prompt, and must then show the shared screen pixel for pixel, in
// Raw and in Hextile, also after the screen changes, and after the shared
// screen takes another size.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vsocket.h"
#include "tests/support/profilewriter.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xeventlog.h"
#include "tests/support/xorgdummy.h"
#include "tests/support/xvfb.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Two X servers stand behind each test: one holds the picture quirn shares, the other the Java
// viewer's window. SetUp paints the first screen and then starts quirn, which settles m_port;
// StartViewer needs that port, runs the viewer and reads from its output where the canvas lies.
// After that, a desktop point is found on the viewer screen by adding m_canvasX and m_canvasY, for
// comparing pictures as well as for moving the pointer. TearDown also runs after a skip or a
// failed start, so it checks what exists before it cleans up.
constexpr int Width = 320;
constexpr int Height = 240;
// The profile and the typing at the viewer's prompt share this constant, so the two sides cannot
// drift apart.
const char Password[] = "zebra12";

// 0x00RRGGBB of an area of a 24-bit TrueColor screen.
std::vector<uint32_t> Grab(Display* display, int x, int y, int width = Width, int height = Height) {
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), AllPlanes,
                              ZPixmap);
    if (!image) return pixels;
    pixels.reserve(size_t(width) * height);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) pixels.push_back(uint32_t(XGetPixel(image, column, row)) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
}

// Where the two pictures differ outside the shared screen's pointer corner;
// empty when they are equal.
std::string Difference(const std::vector<uint32_t>& shared, const std::vector<uint32_t>& shown, int width = Width,
                       int height = Height) {
    if (shared.size() != shown.size()) return "no picture";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x >= width - 40 && y >= height - 40) continue;
            const size_t at = size_t(y) * width + x;
            if (shared[at] != shown[at]) {
                char text[96];
                snprintf(text, sizeof text, "(%d,%d) screen %06x viewer %06x", x, y, shared[at], shown[at]);
                return text;
            }
        }
    return "";
}

// Speaks just enough HTTP/1.0 to fetch one file. A failed connection, a failed send and any other
// answer than a plain 200 all give an empty string, so the caller has one case to check.
std::string HttpGetBody(int port, const std::string& path) {
    VSocket socket;
    if (!socket.Create() || !socket.Connect("127.0.0.1", port)) return "";
    socket.SetTimeout(20000);
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (!socket.SendExact(request.data(), request.size())) return "";
    std::string answer;
    // No length is read from the answer: the body ends where ReadExact can deliver no further
    // byte.
    char byte;
    while (socket.ReadExact(&byte, 1)) answer.push_back(byte);
    // The blank line directly after the status line is part of the match, so an answer with header
    // lines counts as a failure. The match is 19 characters long and the body starts right behind
    // it.
    const std::string status = "HTTP/1.0 200 OK\r\n\r\n";
    return answer.compare(0, status.size(), status) == 0 ? answer.substr(status.size()) : "";
}

class JavaViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef QUIRN_JAVA_VIEWER
        GTEST_SKIP() << "built without a JDK: there is no Java viewer to run";
#endif
        if (system("command -v java >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Java runtime";
        ASSERT_TRUE(StartSharedScreen());
        ASSERT_TRUE(m_viewerScreen.Start(m_viewerWidth, m_viewerHeight, 24));
        m_sharedDisplay = XOpenDisplay(SharedName().c_str());
        m_viewerDisplay = XOpenDisplay(m_viewerScreen.Name().c_str());
        ASSERT_NE(m_sharedDisplay, nullptr);
        ASSERT_NE(m_viewerDisplay, nullptr);
        ParkSharedPointer();
        PaintPattern();
        StartQuirn();
    }
    void TearDown() override {
        if (m_java > 0) {
            kill(m_java, SIGKILL);
            WaitProgram(m_java, 10000);
        }
        if (m_quirn && m_quirn->Running()) m_quirn->Stop(20000);
        if (m_sharedDisplay) XCloseDisplay(m_sharedDisplay);
        if (m_viewerDisplay) XCloseDisplay(m_viewerDisplay);
        if (!m_jar.empty()) unlink(m_jar.c_str());
    }

    virtual bool StartSharedScreen() { return m_shared.Start(Width, Height, 24); }
    virtual std::string SharedName() const { return m_shared.Name(); }
    void ParkSharedPointer() {
        XWarpPointer(m_sharedDisplay, None, DefaultRootWindow(m_sharedDisplay), 0, 0, 0, 0, 4000, 4000);
        XSync(m_sharedDisplay, False);
    }

    void StartQuirn() {
        // The system chooses the RFB port; the HTTP server needs the one 100
        // below it as well, which may be taken: then quirn says so and the
        // next start gets another pair.
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            if (m_quirn) m_quirn->Stop(20000);
            m_quirn = std::make_unique<QuirnProcess>(SharedName());
            TestProfile profile;
            profile.Set("AuthRequired", 1).SetPassword(Password).Set("AutoPortSelect", 0).Set("PortNumber", 0);
            profile.Set("HTTPConnect", 1).Set("LoopbackOnly", 1).Set("AllowLoopback", 1).Set("LogLevel", 9);
            m_quirn->WriteProfile(profile.Text());
            ASSERT_TRUE(m_quirn->Start());
            ASSERT_TRUE(WaitFor([&] {
                const std::string log = m_quirn->Log();
                return log.find("zebserver : browser viewer at ") != std::string::npos ||
                       log.find("zebserver : HTTP port ") != std::string::npos;
            }, 20000)) << m_quirn->Output() << m_quirn->Log();
            if (m_quirn->Log().find("zebserver : browser viewer at ") != std::string::npos)
                m_port = LoggedRfbPort(m_quirn->Log());
        }
        ASSERT_NE(m_port, 0) << m_quirn->Log();
        ASSERT_TRUE(m_quirn->WaitForLog("zebhttpconnect : started HTTP server thread\n", 20000))
            << m_quirn->Output() << m_quirn->Log();
    }
    static int LoggedRfbPort(const std::string& log) {
        const std::string said = "zebserver : listening for RFB viewers on 127.0.0.1 port ";
        const size_t at = log.find(said);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + said.size());
    }

    void Fill(uint32_t rgb, int x, int y, int width, int height) {
        GC gc = XCreateGC(m_sharedDisplay, DefaultRootWindow(m_sharedDisplay), 0, nullptr);
        XSetForeground(m_sharedDisplay, gc, rgb);
        XFillRectangle(m_sharedDisplay, DefaultRootWindow(m_sharedDisplay), gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_sharedDisplay, gc);
        // Waits until the X server has carried out the drawing, so a grab made after Fill returns
        // contains it.
        XSync(m_sharedDisplay, False);
    }
    void PaintPattern() {
        const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF,
                                    0xFFFFFF, 0x808080, 0x804020, 0x2080C0, 0x40C040, 0xC04080};
        // Twelve stripes of 27 pixels make 324, just over the width of 320; the last one starts at
        // 297 and is cut off at the edge, so no column stays unpainted.
        for (int i = 0; i < 12; ++i) Fill(colours[i], i * 27, 0, 27, Height);
        // Single-pixel detail that Hextile must carry as subrectangles or raw tiles.
        for (int i = 0; i < 200; ++i) Fill(uint32_t(i * 0x010305), 40 + (i * 37) % 240, 60 + (i * 53) % 120, 1 + i % 3, 1);
        // A flat area over part of the detail, from (20,100) to (219,139), so that plain and busy
        // parts lie side by side.
        Fill(0x102030, 20, 100, 200, 40);
    }

    // Fetches the archive over HTTP, starts it, types the password into its
    // prompt and waits for the canvas; false with the reason on failure.
    void StartViewer(const std::string& encoding) {
        const std::string jar = HttpGetBody(m_port - 100, "/zebviewer.jar");
        ASSERT_FALSE(jar.empty()) << "the archive was not served\n" << m_quirn->Log();
        char path[] = "/tmp/quirn-zebviewer-XXXXXX.jar";
        const int fd = mkstemps(path, 4);
        ASSERT_GE(fd, 0);
        close(fd);
        m_jar = path;
        std::ofstream(m_jar, std::ios::binary) << jar;
        m_output = m_jar + ".out";
        m_java = SpawnProgram({"java", "-jar", m_jar, "127.0.0.1", std::to_string(m_port), encoding},
                              {"DISPLAY=" + m_viewerScreen.Name()}, m_output);
        ASSERT_GT(m_java, 0);
        ASSERT_TRUE(WaitFor([&] { return Output().find("zebviewer : Password required") != std::string::npos; }, 60000))
            << Output();
        const std::vector<std::string> display = {"DISPLAY=" + m_viewerScreen.Name()};
        ASSERT_EQ(RunProgram({"xdotool", "type", "--delay", "40", Password}, display, 20000), 0);
        ASSERT_EQ(RunProgram({"xdotool", "key", "Return"}, display, 10000), 0);
        ASSERT_NO_FATAL_FAILURE(FindCanvas(1));
    }

    // Waits until the viewer has said where its canvas is the given number
    // of times (a new size makes a new canvas) and takes the last place.
    void FindCanvas(size_t count) {
        const std::string said = "zebviewer : canvas at ";
        const auto times = [&] {
            size_t found = 0;
            for (size_t at = Output().find(said); at != std::string::npos; at = Output().find(said, at + 1)) ++found;
            return found;
        };
        ASSERT_TRUE(WaitFor([&] { return times() >= count; }, 30000)) << Output();
        std::istringstream line(Output().substr(Output().rfind(said) + said.size()));
        line >> m_canvasX >> m_canvasY;
        // The viewer screen's own pointer stays off the picture.
        XWarpPointer(m_viewerDisplay, None, DefaultRootWindow(m_viewerDisplay), 0, 0, 0, 0, m_viewerWidth - 1,
                     m_viewerHeight - 1);
        XSync(m_viewerDisplay, False);
    }

    // Reads the file afresh on each call, because the running viewer keeps adding to it.
    std::string Output() const { return ReadWholeFile(m_output); }

    // Waits until the viewer shows the shared screen; the last difference.
    std::string ConvergeOrDifference() {
        std::string difference;
        WaitFor(
            [&] {
                difference = Difference(Grab(m_sharedDisplay, 0, 0, m_width, m_height),
                                        Grab(m_viewerDisplay, m_canvasX, m_canvasY, m_width, m_height), m_width,
                                        m_height);
                return difference.empty();
            },
            30000);
        return difference;
    }

    // The shared screen's size, and the viewer screen's.
    int m_width = Width, m_height = Height;
    int m_viewerWidth = 640, m_viewerHeight = 480;
    // Declared before m_quirn and therefore destroyed after it: quirn must not outlive the screen
    // it serves.
    XvfbServer m_shared;
    XvfbServer m_viewerScreen;
    Display* m_sharedDisplay = nullptr;
    Display* m_viewerDisplay = nullptr;
    std::unique_ptr<QuirnProcess> m_quirn;
    // 0 means that no start has succeeded yet; StartQuirn's loop depends on it.
    int m_port = 0;
    pid_t m_java = -1;
    std::string m_jar;
    std::string m_output;
    int m_canvasX = 0;
    int m_canvasY = 0;
};

class JavaViewerEncodingTest : public JavaViewerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(JavaViewerEncodingTest, ShowsTheScreenPixelForPixel) {
    // StartViewer's ASSERTs return only from StartViewer; without this wrapper the test would go
    // on with no canvas position.
    ASSERT_NO_FATAL_FAILURE(StartViewer(GetParam()));
    EXPECT_EQ(ConvergeOrDifference(), "") << Output() << m_quirn->Log();
    // One area spans several 16x16 Hextile tiles, the other, 7 by 9, is smaller than a single
    // tile. Both lie clear of the pointer corner, so the comparison sees them.
    Fill(0x3366CC, 60, 30, 90, 50);
    Fill(0xF0E0D0, 200, 150, 7, 9);
    EXPECT_EQ(ConvergeOrDifference(), "") << "after a change\n" << Output() << m_quirn->Log();
}

// The lambda puts the encoding into the test's name, so a failure reads Raw or Hextile instead of
// 0 or 1.
INSTANTIATE_TEST_SUITE_P(Encodings, JavaViewerEncodingTest, ::testing::Values("Raw", "Hextile"),
                         [](const auto& info) { return std::string(info.param); });

// A click lands where it was made, typed text (shifted characters too)
// arrives, and clipboard text travels both ways between the two displays.
TEST_F(JavaViewerTest, PointerKeyboardAndClipboardReachTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(StartViewer("Hextile"));
    XEventLog log(SharedName());
    ASSERT_TRUE(log.Ready());
    const std::vector<std::string> viewerSide = {"DISPLAY=" + m_viewerScreen.Name()};
    const std::vector<std::string> desktopSide = {"DISPLAY=" + SharedName()};

    ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(m_canvasX + 50), std::to_string(m_canvasY + 60),
                          "click", "1"},
                         viewerSide, 10000),
              0);
    EXPECT_TRUE(log.WaitFor(
        [](const std::vector<XLoggedEvent>& events) {
            bool down = false;
            for (const XLoggedEvent& event : events) {
                if (event.button != 1 || event.rootX != 50 || event.rootY != 60) continue;
                if (event.kind == XLoggedEvent::ButtonDown) down = true;
                if (event.kind == XLoggedEvent::ButtonUp && down) return true;
            }
            return false;
        },
        10000));
    log.Clear();

    ASSERT_EQ(RunProgram({"xdotool", "type", "--delay", "40", "Hi there!"}, viewerSide, 20000), 0);
    EXPECT_TRUE(log.WaitForText("Hi there!", 10000)) << log.Text();

    const std::string file = m_jar + ".clip";
    ASSERT_EQ(RunProgram({"sh", "-c", "printf 'from desktop' | xclip -i -selection clipboard"}, desktopSide, 10000), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            RunProgram({"xclip", "-o", "-selection", "clipboard"}, viewerSide, 10000, file);
            return ReadWholeFile(file) == "from desktop";
        },
        10000))
        << ReadWholeFile(file);

    // Text copied on the viewer's side goes over when the pointer comes back.
    ASSERT_EQ(RunProgram({"xdotool", "mousemove", "639", "479"}, viewerSide, 10000), 0);
    ASSERT_EQ(RunProgram({"sh", "-c", "printf 'from viewer' | xclip -i -selection clipboard"}, viewerSide, 10000), 0);
    // xclip serves the text from a process of its own: wait until it does.
    ASSERT_TRUE(WaitFor(
        [&] {
            RunProgram({"xclip", "-o", "-selection", "clipboard"}, viewerSide, 10000, file);
            return ReadWholeFile(file) == "from viewer";
        },
        10000));
    ASSERT_EQ(RunProgram({"xdotool", "mousemove", std::to_string(m_canvasX + 100), std::to_string(m_canvasY + 100)},
                         viewerSide, 10000),
              0);
    EXPECT_TRUE(WaitFor(
        [&] {
            RunProgram({"xclip", "-o", "-selection", "clipboard"}, desktopSide, 10000, file);
            return ReadWholeFile(file) == "from viewer";
        },
        10000))
        << ReadWholeFile(file);
    unlink(file.c_str());
}

// The shared screen is an X.Org server on the dummy driver, whose size
// RandR can change: the viewer lists the desktop size and follows.
class JavaViewerResizeTest : public JavaViewerTest {
protected:
    void SetUp() override {
        const std::string missing = XorgDummyServer::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        m_width = 1024, m_height = 768;
        m_viewerWidth = 1280, m_viewerHeight = 1024;
        JavaViewerTest::SetUp();
    }
    bool StartSharedScreen() override { return m_x.Start(); }
    std::string SharedName() const override { return m_x.Name(); }

    XorgDummyServer m_x;
};

TEST_F(JavaViewerResizeTest, TheCanvasFollowsANewDesktopSize) {
    ASSERT_NO_FATAL_FAILURE(StartViewer("Hextile"));
    EXPECT_EQ(ConvergeOrDifference(), "") << Output() << m_quirn->Log();
    ASSERT_TRUE(m_x.SetMode(800, 600)) << m_x.Log();
    m_width = 800, m_height = 600;
    ParkSharedPointer();
    Fill(0x3366CC, 500, 400, 200, 100);
    ASSERT_NO_FATAL_FAILURE(FindCanvas(2));
    EXPECT_EQ(ConvergeOrDifference(), "") << "after the new size\n" << Output() << m_quirn->Log();
    EXPECT_EQ(Output().find("zebviewer : Disconnected"), std::string::npos) << Output();
}

}  // namespace
