// zebDesktop against a real Xvfb: the local format of each screen depth, the
// framebuffer matching the X screen after drawing, the pointer, window moves
// as copies, reads only while a viewer waits, MIT-SHM hygiene, and the X
// server going away. The hook library is loaded as quirn loads it.
#include "desktop/zebdesktop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>

#include "hooks/quirnhk.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfb.h"

namespace {

class FakeHost : public zebDesktopHost {
public:
    FakeHost() {
        const char* folder = std::getenv("QUIRN_BIN_DIR");
        const std::string path = std::string(folder ? folder : ".") + "/libquirnhk.so";
        m_library = dlopen(path.c_str(), RTLD_NOW);
        if (m_library) {
            m_setProps = reinterpret_cast<QX_SetHooksPropsFn>(dlsym(m_library, "QX_SetHooksProps"));
            m_setQueue = reinterpret_cast<QX_SetHMQFn>(dlsym(m_library, "QX_SetHMQ"));
            m_unsetQueue = reinterpret_cast<QX_UnSetHMQFn>(dlsym(m_library, "QX_UnSetHMQ"));
        }
    }
    ~FakeHost() override {
        if (m_library) dlclose(m_library);
    }
    bool HooksLoaded() const { return m_setProps && m_setQueue && m_unsetQueue; }

    // Asked once per cycle, before anything is read: a count that moves shows
    // the desktop got as far as deciding whether to read.
    bool AnyClientWaiting() override {
        ++waitingAsked;
        return waiting;
    }
    bool AnyRemoteInput() override { return true; }
    bool PollUnderCursor() override { return false; }
    bool PollForeground() override { return pollForeground; }
    bool PollFullScreen() override { return pollFullScreen; }
    bool OnlyPollConsole() override { return onlyConsole; }
    bool OnlyPollOnEvent() override { return false; }
    bool Colordepth15bit() override { return colordepth15bit; }
    rfb::UpdateTracker& GetUpdateTracker() override { return tracker; }
    void NotifyPointerMoved() override { ++pointerMoved; }
    void NotifyPaletteChanged() override { ++paletteChanged; }
    void NotifyLocalFormatChanged() override { ++formatChanged; }
    void KillAuthClients() override { ++killed; }
    void SendClipboardText(const char*) override {}
    void InstallHooks(pm::HMQ queue) override {
        if (!HooksLoaded()) return;
        m_setProps(pm::WinFindAtom("QUIRN.Update.DrawRect"), pm::WinFindAtom("QUIRN.Update.Mouse"), 0, 1, 0);
        m_setQueue(queue);
    }
    void RemoveHooks() override {
        if (HooksLoaded()) m_unsetQueue();
    }
    void DisplayLost() override { ++displayLost; }
    void ReleaseModifierKeys() override { ++released; }

    std::atomic<bool> waiting{true};
    std::atomic<int> waitingAsked{0};
    std::atomic<bool> pollFullScreen{false};
    std::atomic<bool> pollForeground{false};
    std::atomic<bool> onlyConsole{false};
    bool colordepth15bit = false;
    rfb::SimpleUpdateTracker tracker{true};  // under the desktop's update mutex
    std::atomic<int> pointerMoved{0}, paletteChanged{0}, formatChanged{0}, killed{0}, displayLost{0},
        released{0};

private:
    void* m_library = nullptr;
    QX_SetHooksPropsFn m_setProps = nullptr;
    QX_SetHMQFn m_setQueue = nullptr;
    QX_UnSetHMQFn m_unsetQueue = nullptr;
};

// A second, independent view of the screen: what X itself says each pixel
// is, turned into the local format by the test's own arithmetic.
class ScreenReference {
public:
    explicit ScreenReference(Display* display) : m_display(display) {}

    // True when the framebuffer's back buffer equals the screen everywhere
    // outside the pointer's rectangle.
    bool Matches(zebDesktop& desktop, std::string* where = nullptr) {
        RecursiveLock held(desktop.UpdateMutex());
        zebBuffer& framebuffer = desktop.Framebuffer();
        const zebScreenRecord& screen = framebuffer.Screen();
        if (!framebuffer.BackBuffer()) return false;
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, screen.width, screen.height,
                                  AllPlanes, ZPixmap);
        if (!image) return false;
        const Rect pointer = desktop.PointerArea();
        const int bytes = screen.format.bitsPerPixel / 8;
        bool same = true;
        for (int y = 0; y < screen.height && same; ++y) {
            const uint8_t* row = framebuffer.BackBuffer() + size_t(y) * framebuffer.RowBytes();
            for (int x = 0; x < screen.width; ++x) {
                if (x >= pointer.x1 && x < pointer.x2 && y >= pointer.y1 && y < pointer.y2) continue;
                uint32_t local = 0;
                std::memcpy(&local, row + size_t(x) * bytes, size_t(bytes));
                const uint32_t expected = Expected(image, screen.format, XGetPixel(image, x, y));
                if (local != expected) {
                    if (where) {
                        std::ostringstream text;
                        text << "pixel (" << x << "," << y << ") local " << std::hex << local << " expected "
                             << expected;
                        *where = text.str();
                    }
                    same = false;
                    break;
                }
            }
        }
        XDestroyImage(image);
        return same;
    }

private:
    static uint32_t Scale(unsigned long pixel, unsigned long mask, uint32_t max) {
        if (!mask) return 0;
        const int shift = __builtin_ctzl(mask);
        const uint32_t source = uint32_t(mask >> shift);
        return (uint32_t((pixel & mask) >> shift) * max + source / 2) / source;
    }
    static uint32_t Expected(XImage* image, const PixelFormat& format, unsigned long pixel) {
        if (!format.trueColour) return uint32_t(pixel);
        return Scale(pixel, image->red_mask, format.redMax) << format.redShift |
               Scale(pixel, image->green_mask, format.greenMax) << format.greenShift |
               Scale(pixel, image->blue_mask, format.blueMax) << format.blueShift;
    }

    Display* m_display;
};

class DesktopTest : public ::testing::Test {
protected:
    void StartX(int depth, int width = 640, int height = 480, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(m_xvfb.Start(width, height, depth, extra));
        setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
        m_display = XOpenDisplay(m_xvfb.Name().c_str());
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        m_desktop.reset();
        if (m_display && m_xvfb.Running()) XCloseDisplay(m_display);
        m_xvfb.Stop();
        unsetenv("DISPLAY");
    }
    void StartDesktop() {
        m_desktop = std::make_unique<zebDesktop>();
        ASSERT_TRUE(m_desktop->Init(&m_host));
    }
    bool Converges(int timeoutMs = 5000) {
        ScreenReference reference(m_display);
        std::string where;
        const bool matched = WaitFor([&] { return reference.Matches(*m_desktop, &where); }, timeoutMs);
        if (!matched) ADD_FAILURE() << "framebuffer differs from the screen at " << where;
        return matched;
    }
    void Fill(unsigned long pixel, int x, int y, int width, int height) {
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XSetForeground(m_display, gc, pixel);
        XFillRectangle(m_display, DefaultRootWindow(m_display), gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    // A cycle has run once the cycle count moves.
    bool WaitForCycle() {
        const uint64_t cycles = m_desktop->Cycles();
        m_desktop->WakeUp();
        return WaitFor([&] { return m_desktop->Cycles() > cycles; }, 3000);
    }
    // A RandR change to the 640 x 480 the screen already has: the desktop
    // rebuilds its capture. True once it says so in log.
    bool ChangeScreenToItsOwnSize(const LogCapture& log) {
        XRRSetScreenSize(m_display, DefaultRootWindow(m_display), 640, 480, DisplayWidthMM(m_display, 0),
                         DisplayHeightMM(m_display, 0));
        XSync(m_display, False);
        return WaitFor([&] {
            m_desktop->WakeUp();
            return log.Contains("zebdesktop : SCR: new screen format 640x480x32\n");
        }, 5000);
    }
    rfb::Region TakeChanged() {
        RecursiveLock held(m_desktop->UpdateMutex());
        rfb::Region changed = m_host.tracker.changed_area();
        m_host.tracker.clear();
        return changed;
    }
    template <typename Condition>
    static bool WaitFor(Condition condition, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (condition()) return true;
            usleep(10000);
        }
        return condition();
    }

    XvfbServer m_xvfb;
    Display* m_display = nullptr;
    FakeHost m_host;
    std::unique_ptr<zebDesktop> m_desktop;
};

struct FormatCase {
    int depth;
    bool workaround;
    int bitsPerPixel;
    bool trueColour;
    int redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

class DesktopFormatTest : public DesktopTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DesktopFormatTest, LocalFormatFollowsTheScreenAndTheFramebufferFollowsDrawing) {
    const FormatCase& expected = GetParam();
    StartX(expected.depth);
    m_host.colordepth15bit = expected.workaround;
    ASSERT_TRUE(m_host.HooksLoaded());
    // A non-zero background, so that the first comparison has something to find.
    Fill(expected.depth == 8 ? 3 : 0x5A5A, 0, 0, 640, 480);
    StartDesktop();

    zebScreenRecord screen;
    m_desktop->DescribeScreen(screen);
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, 480);
    EXPECT_EQ(screen.format.bitsPerPixel, expected.bitsPerPixel);
    // 32-bit pixels carry 24 bits of colour.
    EXPECT_EQ(screen.format.depth, expected.bitsPerPixel == 32 ? 24 : expected.bitsPerPixel);
    EXPECT_EQ(screen.format.trueColour, expected.trueColour ? 1 : 0);
    EXPECT_EQ(screen.format.bigEndian, 0);
    EXPECT_EQ(screen.format.redMax, expected.redMax);
    EXPECT_EQ(screen.format.greenMax, expected.greenMax);
    EXPECT_EQ(screen.format.blueMax, expected.blueMax);
    EXPECT_EQ(screen.format.redShift, expected.redShift);
    EXPECT_EQ(screen.format.greenShift, expected.greenShift);
    EXPECT_EQ(screen.format.blueShift, expected.blueShift);
    EXPECT_EQ(m_desktop->ScreenBytes(), 640u * 480u * expected.bitsPerPixel / 8);

    // The first cycle reads and reports the whole screen.
    ASSERT_TRUE(Converges());

    // Drawing is reported by the hook library; only the changed blocks come back.
    const unsigned long colour = expected.depth == 16 ? 0xA5A5 : expected.trueColour ? 0xC08040 : 5;
    Fill(colour, 100, 70, 50, 20);
    ASSERT_TRUE(Converges());
    rfb::Region changed;
    ASSERT_TRUE(WaitFor([&] {
        changed = changed.unite(TakeChanged());
        return !changed.is_empty();
    }, 3000));
    const Rect extent = changed.extent();
    EXPECT_TRUE(Rect(100, 70, 150, 90).enclosed_by(extent));
    EXPECT_TRUE(extent.enclosed_by(Rect(96, 64, 160, 96)))
        << "more than the changed blocks: " << extent.x1 << "," << extent.y1 << "-" << extent.x2 << "," << extent.y2;
}

INSTANTIATE_TEST_SUITE_P(
    Depths, DesktopFormatTest,
    ::testing::Values(FormatCase{24, false, 32, true, 255, 255, 255, 16, 8, 0},
                      FormatCase{16, false, 16, true, 31, 63, 31, 11, 5, 0},
                      FormatCase{16, true, 32, true, 255, 255, 255, 16, 8, 0},
                      FormatCase{8, false, 8, false, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& info) {
        return "Depth" + std::to_string(info.param.depth) + (info.param.workaround ? "Workaround" : "");
    });

TEST_F(DesktopTest, PaletteScreenOffersItsColourMap) {
    StartX(8);
    StartDesktop();
    uint32_t colours[256] = {};
    const int32_t count = m_desktop->QueryRealColours(colours, 256);
    ASSERT_GT(count, 0);
    XColor cells[2];
    cells[0].pixel = 0;
    cells[1].pixel = 1;
    XQueryColors(m_display, DefaultColormap(m_display, 0), cells, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(colours[i], uint32_t(cells[i].red >> 8) << 16 | uint32_t(cells[i].green >> 8) << 8 |
                                  uint32_t(cells[i].blue >> 8))
            << "entry " << i;

    // Storing into the colour map tells every client.
    XColor cell;
    unsigned long pixel = 0;
    ASSERT_TRUE(XAllocColorCells(m_display, DefaultColormap(m_display, 0), False, nullptr, 0, &pixel, 1));
    cell.pixel = pixel;
    cell.red = 0x1200, cell.green = 0x3400, cell.blue = 0x5600;
    cell.flags = DoRed | DoGreen | DoBlue;
    const int before = m_host.paletteChanged;
    XStoreColor(m_display, DefaultColormap(m_display, 0), &cell);
    XSync(m_display, False);
    ASSERT_TRUE(WaitFor([&] { return m_host.paletteChanged > before; }, 4000));
    m_desktop->QueryRealColours(colours, 256);
    EXPECT_EQ(colours[pixel], 0x123456u);
}

TEST_F(DesktopTest, NothingIsReadWhileNoViewerWaits) {
    StartX(24);
    m_host.waiting = false;
    StartDesktop();
    const uint64_t primed = m_desktop->ScreenReads();  // start-up fills the framebuffer once
    Fill(0x336699, 10, 10, 40, 40);
    // The hook library's notice may come at any time; a compare request for
    // the same area is queued now, and the wake-up behind it. Two more
    // decisions after that one mean the request was in hand and the cycle
    // that would have read for it has run to its end.
    m_desktop->RequestCompare(Rect(10, 10, 50, 50));
    m_desktop->WakeUp();
    const int asked = m_host.waitingAsked;
    ASSERT_TRUE(WaitFor([&] { return m_host.waitingAsked >= asked + 3; }, 5000))
        << "the desktop ran no cycle after the wake-up";
    EXPECT_EQ(m_desktop->ScreenReads(), primed);
    m_host.waiting = true;
    m_desktop->WakeUp();
    EXPECT_TRUE(Converges());
    EXPECT_GT(m_desktop->ScreenReads(), primed);
}

TEST_F(DesktopTest, PointerIsDrawnAtItsPlaceAndTheOldAreaRestored) {
    StartX(24);
    Fill(0xFFFFFF, 0, 0, 640, 480);
    StartDesktop();
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 100, 100);
    XSync(m_display, False);
    ASSERT_TRUE(WaitFor([&] {
        RecursiveLock held(m_desktop->UpdateMutex());
        const Rect area = m_desktop->PointerArea();
        return !area.is_empty() && area.x1 <= 100 && area.x2 > 100 && area.y1 <= 100 && area.y2 > 100;
    }, 3000));
    const Rect first = m_desktop->PointerArea();
    // The cursor is part of the picture: some pixel in its area is not white.
    auto cursorVisible = [&](const Rect& area) {
        RecursiveLock held(m_desktop->UpdateMutex());
        zebBuffer& framebuffer = m_desktop->Framebuffer();
        for (int y = area.y1; y < area.y2; ++y)
            for (int x = area.x1; x < area.x2; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, framebuffer.BackBuffer() + size_t(y) * framebuffer.RowBytes() + 4 * x, 4);
                if ((pixel & 0xFFFFFF) != 0xFFFFFF) return true;
            }
        return false;
    };
    EXPECT_TRUE(WaitFor([&] { return cursorVisible(first); }, 3000));
    EXPECT_GT(m_host.pointerMoved.load(), 0);

    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 400, 300);
    XSync(m_display, False);
    ASSERT_TRUE(WaitFor([&] { return m_desktop->PointerArea().x1 > 300; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return !cursorVisible(first); }, 3000)) << "the old pointer area keeps the cursor";
    EXPECT_TRUE(cursorVisible(m_desktop->PointerArea()));
}

// The pointer standing still is not read again each cycle; drawing under it
// must still leave it blended over the new pixels, not lost with the rows
// the drawing's read rewrote.
TEST_F(DesktopTest, StillPointerIsKeptOverDrawingUnderIt) {
    StartX(24);
    Fill(0xFFFFFF, 0, 0, 640, 480);
    StartDesktop();
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 200, 200);
    XSync(m_display, False);
    auto pointerArea = [&] {
        RecursiveLock held(m_desktop->UpdateMutex());
        return m_desktop->PointerArea();
    };
    ASSERT_TRUE(WaitFor([&] {
        const Rect area = pointerArea();
        return !area.is_empty() && area.x1 <= 200 && area.x2 > 200;
    }, 3000));
    // Some pixel of the pointer's area in the back buffer is not the colour
    // drawn beneath it.
    auto pointerOver = [&](uint32_t colour) {
        RecursiveLock held(m_desktop->UpdateMutex());
        const Rect area = m_desktop->PointerArea();
        zebBuffer& framebuffer = m_desktop->Framebuffer();
        for (int y = area.y1; y < area.y2; ++y)
            for (int x = area.x1; x < area.x2; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, framebuffer.BackBuffer() + size_t(y) * framebuffer.RowBytes() + 4 * x, 4);
                if ((pixel & 0xFFFFFF) != colour) return true;
            }
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return pointerOver(0xFFFFFF); }, 3000));
    ASSERT_TRUE(Converges());
    for (int cycle = 0; cycle < 2; ++cycle) ASSERT_TRUE(WaitForCycle());
    const uint64_t reads = m_desktop->ScreenReads();
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(WaitForCycle());
    EXPECT_EQ(m_desktop->ScreenReads(), reads) << "a still pointer over a still screen is read again";

    // Beside the pointer in its rows, then over it: each read rewrites its rows.
    const Rect area = pointerArea();
    Fill(0x336699, area.x2 + 20, area.y1, 50, area.height());
    EXPECT_TRUE(Converges());
    EXPECT_TRUE(pointerOver(0xFFFFFF));
    Fill(0x336699, area.x1 - 10, area.y1 - 10, area.width() + 20, area.height() + 20);
    EXPECT_TRUE(Converges());
    EXPECT_TRUE(WaitFor([&] {
        RecursiveLock held(m_desktop->UpdateMutex());
        uint32_t corner;
        zebBuffer& framebuffer = m_desktop->Framebuffer();
        std::memcpy(&corner, framebuffer.BackBuffer() + size_t(area.y1 - 5) * framebuffer.RowBytes() + 4 * (area.x1 - 5), 4);
        return (corner & 0xFFFFFF) == 0x336699;
    }, 3000));
    EXPECT_TRUE(pointerOver(0x336699)) << "the drawing under the still pointer hid it";
}

TEST_F(DesktopTest, MovingTheActiveWindowBecomesACopy) {
    StartX(24);
    const Window root = DefaultRootWindow(m_display);
    const Window window = XCreateSimpleWindow(m_display, root, 50, 60, 200, 150, 0, 0, 0x20A040);
    XMapWindow(m_display, window);
    const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(m_display, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(m_display, False);
    StartDesktop();
    ASSERT_TRUE(Converges());
    ASSERT_TRUE(WaitForCycle());  // the desktop has seen the window where it was
    {
        RecursiveLock held(m_desktop->UpdateMutex());
        m_host.tracker.clear();
    }
    XMoveWindow(m_display, window, 60, 60);
    XSync(m_display, False);
    rfb::Region copied;
    Point delta;
    ASSERT_TRUE(WaitFor([&] {
        RecursiveLock held(m_desktop->UpdateMutex());
        copied = m_host.tracker.copied_area();
        delta = m_host.tracker.copy_offset();
        return !copied.is_empty();
    }, 3000));
    EXPECT_EQ(delta, Point(10, 0));
    EXPECT_EQ(copied.extent(), Rect(60, 60, 260, 210));
    EXPECT_TRUE(Converges());
}

std::vector<int> OwnSharedSegments() { return SharedSegmentModes(getpid()); }

TEST_F(DesktopTest, SharedMemoryIsPrivateAndGoesWithTheDesktop) {
    StartX(24);
    const size_t before = OwnSharedSegments().size();
    LogCapture log;
    StartDesktop();
    // Screen reads land in the framebuffer itself, not in a copy.
    EXPECT_TRUE(log.Contains("zebbuffer : screen reads land in the main buffer\n"));
    const std::vector<int> during = OwnSharedSegments();
    ASSERT_EQ(during.size(), before + 1);
    EXPECT_EQ(during.back(), 0600);
    m_desktop.reset();
    EXPECT_EQ(OwnSharedSegments().size(), before);

    // Rebuilt for the next viewer, and released again.
    StartDesktop();
    EXPECT_EQ(OwnSharedSegments().size(), before + 1);
    EXPECT_TRUE(Converges());
    m_desktop.reset();
    EXPECT_EQ(OwnSharedSegments().size(), before);
}

// A screen change rebuilds the capture with a new shared image: the
// framebuffer reads into the new one and stays exact.
TEST_F(DesktopTest, ScreenChangeOfTheSameSizeKeepsCapturing) {
    StartX(24);
    Fill(0x405060, 0, 0, 640, 480);
    StartDesktop();
    ASSERT_TRUE(Converges());
    LogCapture log;
    ASSERT_TRUE(ChangeScreenToItsOwnSize(log));
    EXPECT_TRUE(log.Contains("zebbuffer : screen reads land in the main buffer\n"));
    Fill(0xA0B0C0, 200, 200, 80, 80);
    EXPECT_TRUE(Converges());
}

// Drawing that no cycle read (no viewer was waiting) when the capture is
// rebuilt lands in the back buffer with the rebuild; it must still be
// reported, or viewers would keep the old picture there.
TEST_F(DesktopTest, DrawingUnreadAtAScreenChangeIsStillReported) {
    StartX(24);
    Fill(0x405060, 0, 0, 640, 480);
    StartDesktop();
    ASSERT_TRUE(Converges());
    // Two decisions after the wake-up: any cycle under way has ended.
    m_host.waiting = false;
    const int asked = m_host.waitingAsked;
    m_desktop->WakeUp();
    ASSERT_TRUE(WaitFor([&] { return m_host.waitingAsked >= asked + 2; }, 5000));
    TakeChanged();
    Fill(0xA0B0C0, 200, 200, 80, 80);
    LogCapture log;
    ASSERT_TRUE(ChangeScreenToItsOwnSize(log));
    m_host.waiting = true;
    rfb::Region reported;
    EXPECT_TRUE(WaitFor([&] {
        m_desktop->WakeUp();
        reported = reported.unite(TakeChanged());
        return rfb::Region(Rect(200, 200, 280, 280)).subtract(reported).is_empty();
    }, 5000)) << "the drawing was never reported";
}

TEST_F(DesktopTest, WithoutSharedMemoryPlainImageReadsAreUsed) {
    StartX(24, 640, 480, {"-extension", "MIT-SHM"});
    const size_t before = OwnSharedSegments().size();
    Fill(0x405060, 0, 0, 640, 480);
    LogCapture log;
    StartDesktop();
    EXPECT_FALSE(log.Contains("screen reads land in the main buffer"));
    EXPECT_EQ(OwnSharedSegments().size(), before);
    EXPECT_TRUE(Converges());
    Fill(0xA0B0C0, 200, 200, 80, 80);
    EXPECT_TRUE(Converges());
}

TEST_F(DesktopTest, FullScreenPollingFindsChangesWithoutNotifications) {
    StartX(24);
    m_host.pollFullScreen = true;
    StartDesktop();
    ASSERT_TRUE(Converges());
    ASSERT_TRUE(WaitForCycle());  // the first cycle compares the whole screen
    // Stop the hook library's reports: only polling can see the next drawing.
    m_host.RemoveHooks();
    Fill(0x884422, 300, 400, 30, 30);
    EXPECT_TRUE(Converges(8000));
}

TEST_F(DesktopTest, ForegroundPollingWithConsoleRuleSeesOnlyTerminals) {
    StartX(24);
    m_host.pollForeground = true;
    m_host.onlyConsole = true;
    auto makeWindow = [&](int x, const char* name, const char* type) {
        const Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, 100, 100, 100, 0, 0, 0);
        XClassHint hint;
        hint.res_name = const_cast<char*>(name);
        hint.res_class = const_cast<char*>(type);
        XSetClassHint(m_display, window, &hint);
        XMapWindow(m_display, window);
        return window;
    };
    const Window clock = makeWindow(50, "xclock", "XClock");
    const Window terminal = makeWindow(300, "xterm", "XTerm");
    const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    auto activate = [&](Window window) {
        XChangeProperty(m_display, DefaultRootWindow(m_display), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
        XSync(m_display, False);
    };
    auto drawInto = [&](Window window) {
        GC gc = XCreateGC(m_display, window, 0, nullptr);
        XSetForeground(m_display, gc, 0xE0E0E0);
        XFillRectangle(m_display, window, gc, 10, 10, 50, 50);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    };
    StartDesktop();
    ASSERT_TRUE(Converges());
    ASSERT_TRUE(WaitForCycle());  // the first cycle compares the whole screen
    m_host.RemoveHooks();         // only polling can find what follows

    activate(clock);
    drawInto(clock);
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(WaitForCycle());
    ScreenReference reference(m_display);
    EXPECT_FALSE(reference.Matches(*m_desktop)) << "a non-terminal window was polled";

    activate(terminal);
    drawInto(terminal);
    ASSERT_TRUE(WaitForCycle());
    RecursiveLock held(m_desktop->UpdateMutex());
    zebBuffer& framebuffer = m_desktop->Framebuffer();
    uint32_t pixel = 0;
    std::memcpy(&pixel, framebuffer.BackBuffer() + size_t(130) * framebuffer.RowBytes() + 4 * 330, 4);
    EXPECT_EQ(pixel & 0xFFFFFF, 0xE0E0E0u) << "the active terminal was not polled";
}

TEST_F(DesktopTest, TheXServerGoingAwayEndsTheDesktopThread) {
    StartX(24);
    StartDesktop();
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_xvfb.Kill();
    ASSERT_TRUE(WaitFor([&] { return m_host.displayLost > 0; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return !m_desktop->Running(); }, 5000));
    m_desktop.reset();
    EXPECT_GT(m_host.released.load(), 0);
    EXPECT_EQ(OwnSharedSegments().size(), 0u);
}

TEST_F(DesktopTest, StartupFailsWithoutAnXServer) {
    setenv("DISPLAY", ":9999", 1);
    m_desktop = std::make_unique<zebDesktop>();
    EXPECT_FALSE(m_desktop->Init(&m_host));
    m_desktop.reset();
}

}  // namespace
