// The window queries behind polling and move detection, against a real
// Xvfb: desktop coordinates at the boundary, the active window, which
// windows count as terminal (console) windows, and the cursor picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/x11capture.h"
#include "tests/support/xvfb.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Each test gets its own X server and two routes into it: m_display plays the other desktop
// clients, while m_source is the code under test. Requests sent through m_display are followed by
// XSync, so the server has carried them out before m_source asks.
class WindowQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_xvfb.Start(640, 480, 24));
        // Open() takes no display name, so DISPLAY has to name this server before it is called.
        setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
        m_display = XOpenDisplay(m_xvfb.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        m_source = ScreenSource::Open();
        ASSERT_TRUE(m_source);
    }
    void TearDown() override {
        m_source.reset();
        // TearDown also runs when an ASSERT in SetUp failed, so the display may still be null.
        // Both users of the server go before it stops, because Xlib by default exits the process
        // when a connection breaks.
        if (m_display) XCloseDisplay(m_display);
        m_xvfb.Stop();
        unsetenv("DISPLAY");
    }
    Window MakeWindow(Window parent, int x, int y, int width, int height, const char* name, const char* type) {
        const Window window = XCreateSimpleWindow(m_display, parent, x, y, unsigned(width), unsigned(height), 0, 0, 0);
        // A null name leaves the window without a class, as the tests want for frames. The casts
        // only satisfy XClassHint's non-const fields.
        if (name) {
            XClassHint hint;
            hint.res_name = const_cast<char*>(name);
            hint.res_class = const_cast<char*>(type);
            XSetClassHint(m_display, window, &hint);
        }
        XMapWindow(m_display, window);
        XSync(m_display, False);
        return window;
    }
    void SetActive(Window window) {
        const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        // Xlib takes format 32 data as an array of long, which is why the address of a Window can
        // be passed directly.
        XChangeProperty(m_display, DefaultRootWindow(m_display), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
        XSync(m_display, False);
    }

    XvfbServer m_xvfb;
    Display* m_display = nullptr;
    std::unique_ptr<ScreenSource> m_source;
};

TEST_F(WindowQueryTest, RectanglesAndPointerAreInDesktopCoordinates) {
    const Window window = MakeWindow(DefaultRootWindow(m_display), 10, 20, 100, 50, nullptr, nullptr);
    DesktopRect rect;
    ASSERT_TRUE(m_source->QueryWindowRect(uint32_t(window), rect));
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.right, 110);
    // Desktop y grows upwards from the bottom edge: X rows 20 to 70 become top 460 and bottom 410,
    // so top is the larger number.
    EXPECT_EQ(rect.top, 480 - 20);
    EXPECT_EQ(rect.bottom, 480 - 70);
    EXPECT_TRUE(m_source->IsWindowVisible(uint32_t(window)));
    bool viewable = false;
    ASSERT_TRUE(m_source->QueryWindowRect(uint32_t(window), rect, &viewable));
    EXPECT_TRUE(viewable);
    XUnmapWindow(m_display, window);
    XSync(m_display, False);
    EXPECT_FALSE(m_source->IsWindowVisible(uint32_t(window)));
    ASSERT_TRUE(m_source->QueryWindowRect(uint32_t(window), rect, &viewable)) << "an unmapped window keeps its rectangle";
    EXPECT_FALSE(viewable);
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
    EXPECT_FALSE(m_source->QueryWindowRect(uint32_t(window), rect)) << "a vanished window has no rectangle";

    // With no source window the move is absolute, to X position (5, 0). A pointer names a pixel
    // row, hence 480 - 1 - 0 = 479, whereas a rectangle edge at X row 0 would be 480.
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 5, 0);
    XSync(m_display, False);
    int x = -1, y = -1;
    ASSERT_TRUE(m_source->QueryPointer(x, y));
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 479) << "the top row is desktop row H - 1";
}

TEST_F(WindowQueryTest, ActiveWindowIsTheTopLevelOfTheAnnouncedOrFocusedWindow) {
    const Window frame = MakeWindow(DefaultRootWindow(m_display), 50, 50, 200, 100, nullptr, nullptr);
    const Window client = MakeWindow(frame, 0, 10, 200, 90, "editor", "Editor");
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 60, 70);
    XSync(m_display, False);
    // The one-round-trip form answers as the two queries do, and so does
    // its split form with a screen read between the questions and the
    // answers, which still reads the screen's pixels.
    ASSERT_TRUE(m_source->StartCapture(32));
    std::vector<uint8_t> row(640 * 4);
    auto expectActive = [&](Window expected, const char* when) {
        EXPECT_EQ(m_source->ActiveWindow(), uint32_t(expected)) << when;
        uint32_t active = 1;
        int x = -1, y = -1;
        EXPECT_TRUE(m_source->ActiveWindowAndPointer(active, x, y)) << when;
        EXPECT_EQ(active, uint32_t(expected)) << when;
        EXPECT_EQ(x, 60) << when;
        EXPECT_EQ(y, 480 - 1 - 70) << when;
        active = 1, x = -1, y = -1;
        XSetWindowBackground(m_display, frame, 0x123456);
        XClearWindow(m_display, frame);
        XSync(m_display, False);
        m_source->AskActiveWindowAndPointer();
        std::fill(row.begin(), row.end(), 0);
        EXPECT_TRUE(m_source->ReadRows(55, 1, row.data(), int(row.size()))) << when;
        EXPECT_TRUE(m_source->ReceiveActiveWindowAndPointer(active, x, y)) << when;
        EXPECT_EQ(active, uint32_t(expected)) << when;
        EXPECT_EQ(x, 60) << when;
        EXPECT_EQ(y, 480 - 1 - 70) << when;
        uint32_t pixel = 0;
        std::memcpy(&pixel, row.data() + 100 * 4, 4);
        EXPECT_EQ(pixel, 0x123456u) << when;
    };
    SetActive(client);
    expectActive(frame, "announced");
    SetActive(0);
    XSetInputFocus(m_display, client, RevertToParent, CurrentTime);
    XSync(m_display, False);
    expectActive(frame, "focused");
    XSetInputFocus(m_display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
    expectActive(0, "focus follows the pointer");
    XSetInputFocus(m_display, DefaultRootWindow(m_display), RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
    expectActive(0, "focus on the root");

    EXPECT_EQ(m_source->WindowUnderPointer(), uint32_t(frame));
}

TEST_F(WindowQueryTest, TerminalWindowsAreKnownByTheirClass) {
    // "terminal-notes" guards against matching on the word "terminal" alone in the instance name.
    const struct {
        const char* name;
        const char* type;
        bool console;
    } cases[] = {
        {"xterm", "XTerm", true},          {"urxvt", "URxvt", true},
        {"gnome-terminal-server", "Gnome-terminal", true},
        {"konsole", "konsole", true},      {"xclock", "XClock", false},
        {"firefox", "Firefox", false},     {"terminal-notes", "Notes", false},
    };
    for (const auto& entry : cases) {
        const Window window = MakeWindow(DefaultRootWindow(m_display), 0, 0, 20, 20, entry.name, entry.type);
        EXPECT_EQ(m_source->IsConsoleWindow(uint32_t(window)), entry.console) << entry.name;
    }
    // A window manager's frame carries no class; its client does.
    const Window frame = MakeWindow(DefaultRootWindow(m_display), 0, 0, 40, 40, nullptr, nullptr);
    MakeWindow(frame, 0, 0, 40, 40, "xterm", "XTerm");
    EXPECT_TRUE(m_source->IsConsoleWindow(uint32_t(frame)));
}

}  // namespace

// The picture is kept between queries; each new cursor must still replace it.
TEST_F(WindowQueryTest, CursorPictureFollowsEachNewShape) {
    const CursorPicture* first = m_source->QueryCursor();
    ASSERT_TRUE(first);
    // Copied, since a later query may replace the picture behind the pointer.
    CursorPicture before = *first;
    for (const unsigned shape : {XC_watch, XC_crosshair}) {
        const Cursor cursor = XCreateFontCursor(m_display, shape);
        XDefineCursor(m_display, DefaultRootWindow(m_display), cursor);
        XSync(m_display, False);
        CursorPicture after;
        // The new shape may take a moment to show up, so this polls for up to about 3 seconds (300
        // tries of 10 ms). If the serial never changes, the checks below fail.
        for (int tries = 0; tries < 300; ++tries) {
            const CursorPicture* current = m_source->QueryCursor();
            ASSERT_TRUE(current);
            after = *current;
            if (after.serial != before.serial) break;
            usleep(10000);
        }
        EXPECT_NE(after.serial, before.serial) << "shape " << shape;
        EXPECT_NE(after.argb, before.argb) << "shape " << shape;
        // The server keeps the shape for as long as the root window uses it; only the id is given
        // up here.
        XFreeCursor(m_display, cursor);
        // The second shape is compared with the first one, not with the initial cursor.
        before = after;
    }
}
