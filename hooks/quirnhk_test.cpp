// The hook library's change notifications against a real Xvfb: damaged areas
// arrive as draw-rectangle messages in framebuffer coordinates, cursor
// shapes as pointer messages, and a queue that is gone is forgotten. The
// library's objects are linked in, so its hidden target can be looked at.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "hooks/quirnhk.h"
#include "platform/pmwin.h"
#include "tests/support/xvfb.h"

namespace {

// A rectangle as the draw-rectangle message packs it: corners, right and
// bottom exclusive.
struct Box {
    int x1, y1, x2, y2;
    bool operator==(const Box&) const = default;
    bool Inside(const Box& outer) const { return x1 >= outer.x1 && y1 >= outer.y1 && x2 <= outer.x2 && y2 <= outer.y2; }
};

void PrintTo(const Box& box, std::ostream* out) {
    *out << "(" << box.x1 << "," << box.y1 << ")-(" << box.x2 << "," << box.y2 << ")";
}

// Polls for up to five seconds.
bool WaitUntil(bool (*condition)()) {
    for (int round = 0; round < 500; ++round) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class HookNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_xvfb.Start(800, 600, 24));
        setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
        m_display = XOpenDisplay(m_xvfb.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        m_drawAtom = pm::WinAddAtom("QUIRN.Update.DrawRect");
        m_mouseAtom = pm::WinAddAtom("QUIRN.Update.Mouse");
        QX_SetHooksProps(m_drawAtom, m_mouseAtom, 0, 1, 0);
        m_queue = pm::WinCreateMsgQueue();
        ASSERT_NE(m_queue, 0u);
    }
    void TearDown() override {
        QX_UnSetHMQ();
        if (m_queue) pm::WinDestroyMsgQueue(m_queue);
        if (m_drawAtom) pm::WinDeleteAtom(m_drawAtom);
        if (m_mouseAtom) pm::WinDeleteAtom(m_mouseAtom);
        if (m_display) XCloseDisplay(m_display);
        m_xvfb.Stop();
        unsetenv("DISPLAY");
    }
    void Fill(int x, int y, int width, int height) {
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XSetForeground(m_display, gc, 0xFF8000);
        XFillRectangle(m_display, DefaultRootWindow(m_display), gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    // Messages that arrive within timeoutMs after the first one, or none.
    std::vector<pm::QMSG> Collect(int timeoutMs) {
        std::vector<pm::QMSG> messages;
        while (pm::WinWaitMsg(messages.empty() ? timeoutMs : 100)) {
            pm::QMSG message;
            while (pm::WinPeekMsg(message, true)) messages.push_back(message);
            if (messages.size() > 50) break;
        }
        return messages;
    }
    // Messages up to and including the first that `last` accepts; what came
    // by the time-out when none does.
    template <typename Last>
    std::vector<pm::QMSG> CollectUntil(Last last, int timeoutMs = 5000) {
        std::vector<pm::QMSG> messages;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pm::WinWaitMsg(100);
            pm::QMSG message;
            while (pm::WinPeekMsg(message, true)) {
                messages.push_back(message);
                if (last(message)) return messages;
            }
        }
        return messages;
    }
    bool Covers(const pm::QMSG& message, const Box& box) const {
        if (message.msg != m_drawAtom) return false;
        return box.Inside(Unpack(message));
    }
    // Draws a small marker and collects until its notice arrives: every
    // notice the library had made before comes first, as it posts in order.
    std::vector<pm::QMSG> UntilMarker(int x, int y) {
        Fill(x, y, 4, 4);
        const Box marker{x, y, x + 4, y + 4};
        std::vector<pm::QMSG> messages = CollectUntil([&](const pm::QMSG& m) { return Covers(m, marker); });
        if (messages.empty() || !Covers(messages.back(), marker)) {
            ADD_FAILURE() << "the marker at " << x << "," << y << " was never reported";
            return messages;
        }
        messages.pop_back();
        m_markers.push_back(marker);
        return WithoutMarkerRepeats(messages);
    }
    // The X server may report a drawn area again a moment later (a busy Xvfb
    // does so now and then); a repeat costs the server a comparison, not a
    // wrong picture. Repeats of a marker already seen say nothing about what
    // a test drew, so they are left out.
    std::vector<pm::QMSG> WithoutMarkerRepeats(std::vector<pm::QMSG> messages) const {
        std::erase_if(messages, [&](const pm::QMSG& message) {
            if (message.msg != m_drawAtom) return false;
            const Box drawn = Unpack(message);
            return std::any_of(m_markers.begin(), m_markers.end(), [&](const Box& marker) { return drawn.Inside(marker); });
        });
        return messages;
    }
    Cursor PlainCursor(char pattern) {
        const char bits[32] = {pattern, pattern, pattern, pattern, pattern, pattern, pattern, pattern};
        const Window root = DefaultRootWindow(m_display);
        Pixmap shape = XCreateBitmapFromData(m_display, root, bits, 16, 16);
        XColor black{}, white{};
        white.red = white.green = white.blue = 0xFFFF;
        const Cursor cursor = XCreatePixmapCursor(m_display, shape, shape, &black, &white, 1, 1);
        XFreePixmap(m_display, shape);
        return cursor;
    }
    static Box Unpack(const pm::QMSG& message) {
        return Box{int16_t(message.mp1 & 0xFFFF), int16_t(message.mp1 >> 16), int16_t(message.mp2 & 0xFFFF),
                   int16_t(message.mp2 >> 16)};
    }

    XvfbServer m_xvfb;
    Display* m_display = nullptr;
    pm::ULONG m_drawAtom = 0;
    pm::ULONG m_mouseAtom = 0;
    pm::HMQ m_queue = 0;
    std::vector<Box> m_markers;
};

TEST_F(HookNotifyTest, DamagedAreaArrivesInFramebufferCoordinates) {
    QX_SetHMQ(m_queue);
    UntilMarker(700, 500);  // whatever start-up produced goes with it
    Fill(10, 32, 100, 100);
    // What is reported up to a later marker, drawn once the area has been
    // seen, is the area exactly: nothing more comes late.
    std::vector<pm::QMSG> messages =
        WithoutMarkerRepeats(CollectUntil([&](const pm::QMSG& m) { return Covers(m, Box{10, 32, 110, 132}); }));
    bool covered = false;
    for (const pm::QMSG& message : messages) covered |= Covers(message, Box{10, 32, 110, 132});
    if (covered) {
        const std::vector<pm::QMSG> later = UntilMarker(700, 520);
        messages.insert(messages.end(), later.begin(), later.end());
    }
    ASSERT_FALSE(messages.empty());
    Box drawn = Unpack(messages[0]);
    for (const pm::QMSG& message : messages) {
        ASSERT_EQ(message.msg, m_drawAtom);
        const Box box = Unpack(message);
        drawn = Box{std::min(drawn.x1, box.x1), std::min(drawn.y1, box.y1), std::max(drawn.x2, box.x2),
                    std::max(drawn.y2, box.y2)};
    }
    EXPECT_EQ(drawn, (Box{10, 32, 110, 132}));
}

// Drawings sent together reach the watcher in one read; however their
// areas are merged (runs along a row joined, too many as their bounding
// box), every one of them lies inside an area posted before the marker.
TEST_F(HookNotifyTest, EveryDrawingOfABurstIsInsideAPostedArea) {
    QX_SetHMQ(m_queue);
    UntilMarker(700, 500);
    GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
    XSetForeground(m_display, gc, 0x00FF00);
    auto expectReported = [&](const std::vector<Box>& drawn, int markerY, const char* burst) {
        for (const Box& box : drawn)
            XFillRectangle(m_display, DefaultRootWindow(m_display), gc, box.x1, box.y1, unsigned(box.x2 - box.x1),
                           unsigned(box.y2 - box.y1));
        const std::vector<pm::QMSG> messages = UntilMarker(700, markerY);
        for (const Box& box : drawn) {
            const bool inside =
                std::any_of(messages.begin(), messages.end(), [&](const pm::QMSG& m) { return Covers(m, box); });
            EXPECT_TRUE(inside) << burst << ": (" << box.x1 << "," << box.y1 << ") was drawn and not reported";
        }
    };
    // Apart along the top, and one more far below them: the one that makes
    // too many lies outside all the others.
    std::vector<Box> drawn;
    for (int i = 0; i < 32; ++i) drawn.push_back(Box{10 + 15 * i, 0, 13 + 15 * i, 2});
    drawn.push_back(Box{600, 270, 604, 274});
    expectReported(drawn, 520, "one too many");
    // A line of text and scattered dots.
    drawn.clear();
    for (int i = 0; i < 40; ++i) drawn.push_back(Box{100 + 6 * i, 300, 106 + 6 * i, 310});
    for (int i = 0; i < 300; ++i) {
        const int x = (i * 97) % 640, y = (i * 61) % 280;
        drawn.push_back(Box{x, y, x + 3, y + 2});
    }
    expectReported(drawn, 540, "line and dots");
    XFreeGC(m_display, gc);
}

TEST_F(HookNotifyTest, EachNewCursorShapeIsReportedOnce) {
    QX_SetHMQ(m_queue);
    UntilMarker(700, 500);
    const Window root = DefaultRootWindow(m_display);
    auto isPointer = [&](const pm::QMSG& message) { return message.msg == m_mouseAtom; };
    // Cursors of their own: a font cursor may come from an animated theme.
    XDefineCursor(m_display, root, PlainCursor(0x55));
    XSync(m_display, False);
    std::vector<pm::QMSG> messages = WithoutMarkerRepeats(CollectUntil(isPointer));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, m_mouseAtom);
    EXPECT_NE(messages[0].mp1, 0u);
    const pm::MPARAM first = messages[0].mp1;

    // The second shape's notice comes after any repeat of the first.
    XDefineCursor(m_display, root, PlainCursor(0x0F));
    XSync(m_display, False);
    messages = WithoutMarkerRepeats(CollectUntil(isPointer));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, m_mouseAtom);
    EXPECT_NE(messages[0].mp1, first);
    // Two later reports of drawing, each made after the one before it was
    // seen, come after any repeat of the second.
    for (const int y : {500, 520})
        for (const pm::QMSG& message : UntilMarker(700, y))
            EXPECT_NE(message.msg, m_mouseAtom) << "a shape was reported again";
}

TEST_F(HookNotifyTest, AQueueThatIsGoneIsForgottenUntilTheNextTarget) {
    QX_SetHMQ(m_queue);
    Collect(200);
    const pm::HMQ gone = m_queue;
    pm::WinDestroyMsgQueue(m_queue);
    m_queue = 0;
    ASSERT_EQ(quirnhk::TargetQueue(), gone);
    // Its post fails, and from then on the library posts nowhere.
    Fill(0, 0, 20, 20);
    EXPECT_TRUE(WaitUntil([] { return quirnhk::TargetQueue() == 0; }))
        << "the library still posts to queue " << quirnhk::TargetQueue();

    m_queue = pm::WinCreateMsgQueue();
    ASSERT_NE(m_queue, 0u);
    QX_SetHMQ(m_queue);
    EXPECT_EQ(quirnhk::TargetQueue(), m_queue);
    Fill(80, 80, 20, 20);
    EXPECT_FALSE(Collect(3000).empty());
}

TEST_F(HookNotifyTest, NothingIsReportedAfterUnset) {
    QX_SetHMQ(m_queue);
    Collect(200);
    QX_UnSetHMQ();
    Fill(0, 0, 50, 50);
    // Reporting again, a later drawing arrives; the one drawn while unset
    // would have been reported before it, and never is.
    QX_SetHMQ(m_queue);
    std::vector<pm::QMSG> messages = Collect(500);  // the new watcher's start
    Fill(200, 200, 10, 10);
    const Box later{200, 200, 210, 210};
    bool laterSeen = false;
    for (int round = 0; round < 10 && !laterSeen; ++round) {
        for (const pm::QMSG& message : Collect(500)) {
            messages.push_back(message);
            laterSeen |= Unpack(message) == later;
        }
    }
    EXPECT_TRUE(laterSeen);
    for (const pm::QMSG& message : messages) EXPECT_NE(Unpack(message), (Box{0, 0, 50, 50})) << "reported while unset";
}

}  // namespace
