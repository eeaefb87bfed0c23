// The hook library's change notifications against a real Xvfb: damaged areas
// arrive as draw-rectangle messages in framebuffer coordinates, cursor
// shapes as pointer messages, and a queue that is gone is forgotten.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "encoding/rfbregion_x11.h"
#include "hooks/quirnhk.h"
#include "platform/pmwin.h"
#include "tests/support/xvfb.h"

namespace {

// Each test gets its own X server, a freshly loaded hook library and a new message queue, and
// begins by making that queue the library's target. The test then draws or changes the cursor
// through its own X connection, and Collect gathers what the library posted in response. Start-up
// messages have to be drained first, or they would be counted as results. TearDown also runs after
// a failed SetUp, so it checks each handle before releasing it.
class HookNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_xvfb.Start(800, 600, 24));
        setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
        m_display = XOpenDisplay(m_xvfb.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        const char* folder = std::getenv("QUIRN_BIN_DIR");
        // RTLD_NOW resolves every function symbol at load, so a missing one fails here with a
        // dlerror text and not in the middle of a test.
        m_library = dlopen((std::string(folder ? folder : ".") + "/libquirnhk.so").c_str(), RTLD_NOW);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_setProps = reinterpret_cast<QX_SetHooksPropsFn>(dlsym(m_library, "QX_SetHooksProps"));
        m_setQueue = reinterpret_cast<QX_SetHMQFn>(dlsym(m_library, "QX_SetHMQ"));
        m_unsetQueue = reinterpret_cast<QX_UnSetHMQFn>(dlsym(m_library, "QX_UnSetHMQ"));
        ASSERT_TRUE(m_setProps && m_setQueue && m_unsetQueue);
        m_drawAtom = pm::WinAddAtom("QUIRN.Update.DrawRect");
        m_mouseAtom = pm::WinAddAtom("QUIRN.Update.Mouse");
        // The atoms are handed over before any test sets a queue, because the tests recognise
        // messages by these two values.
        m_setProps(m_drawAtom, m_mouseAtom, 0, 1, 0);
        m_queue = pm::WinCreateMsgQueue();
        ASSERT_NE(m_queue, 0u);
    }
    void TearDown() override {
        // The library lets go of the queue before the queue is destroyed, and this call must come
        // before dlclose, which makes the function pointer invalid.
        if (m_unsetQueue) m_unsetQueue();
        if (m_queue) pm::WinDestroyMsgQueue(m_queue);
        if (m_drawAtom) pm::WinDeleteAtom(m_drawAtom);
        if (m_mouseAtom) pm::WinDeleteAtom(m_mouseAtom);
        if (m_library) dlclose(m_library);
        if (m_display) XCloseDisplay(m_display);
        m_xvfb.Stop();
        unsetenv("DISPLAY");
    }
    void Fill(int x, int y, int width, int height) {
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XSetForeground(m_display, gc, 0xFF8000);
        XFillRectangle(m_display, DefaultRootWindow(m_display), gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        // Xlib buffers requests; the sync returns once the server has processed the drawing. It
        // does not wait for the hook library.
        XSync(m_display, False);
    }
    // Messages that arrive within timeoutMs after the first one, or none.
    std::vector<pm::QMSG> Collect(int timeoutMs) {
        std::vector<pm::QMSG> messages;
        // timeoutMs limits only the wait for the first message. After that, 100 ms of silence ends
        // the collection, so a test that expects nothing waits the full timeoutMs.
        while (pm::WinWaitMsg(messages.empty() ? timeoutMs : 100)) {
            pm::QMSG message;
            while (pm::WinPeekMsg(message, true)) messages.push_back(message);
            // Keeps a steady stream from holding the test forever. The count is checked after a
            // full drain, so more than 51 messages can be returned.
            if (messages.size() > 50) break;
        }
        return messages;
    }
    Cursor PlainCursor(char pattern) {
        // A 16 x 16 bitmap takes two bytes a row, so the eight given bytes fill the top four rows
        // and the other 24 are zero.
        const char bits[32] = {pattern, pattern, pattern, pattern, pattern, pattern, pattern, pattern};
        const Window root = DefaultRootWindow(m_display);
        Pixmap shape = XCreateBitmapFromData(m_display, root, bits, 16, 16);
        XColor black{}, white{};
        white.red = white.green = white.blue = 0xFFFF;
        // The shape is its own mask: only set bits are drawn, all in black, and the white never
        // shows.
        const Cursor cursor = XCreatePixmapCursor(m_display, shape, shape, &black, &white, 1, 1);
        XFreePixmap(m_display, shape);
        return cursor;
    }
    static Rect Unpack(const pm::QMSG& message) {
        // The low half of each parameter is x and the high half y: mp1 = 0x0020000A gives x1 = 10
        // and y1 = 32. The signed casts keep negative coordinates negative.
        return Rect(int16_t(message.mp1 & 0xFFFF), int16_t(message.mp1 >> 16), int16_t(message.mp2 & 0xFFFF),
                    int16_t(message.mp2 >> 16));
    }

    XvfbServer m_xvfb;
    Display* m_display = nullptr;
    void* m_library = nullptr;
    QX_SetHooksPropsFn m_setProps = nullptr;
    QX_SetHMQFn m_setQueue = nullptr;
    QX_UnSetHMQFn m_unsetQueue = nullptr;
    pm::ULONG m_drawAtom = 0;
    pm::ULONG m_mouseAtom = 0;
    pm::HMQ m_queue = 0;
};

TEST_F(HookNotifyTest, DamagedAreaArrivesInFramebufferCoordinates) {
    m_setQueue(m_queue);
    Collect(200);  // whatever start-up produced
    Fill(10, 32, 100, 100);
    const std::vector<pm::QMSG> messages = Collect(3000);
    ASSERT_FALSE(messages.empty());
    rfb::Region drawn;
    for (const pm::QMSG& message : messages) {
        ASSERT_EQ(message.msg, m_drawAtom);
        drawn = drawn.unite(rfb::Region(Unpack(message)));
    }
    // The damage may come in several pieces, so only their union is compared: 10 + 100 = 110 and
    // 32 + 100 = 132, with the far edges exclusive.
    EXPECT_EQ(drawn.extent(), Rect(10, 32, 110, 132));
}

TEST_F(HookNotifyTest, EachNewCursorShapeIsReportedOnce) {
    m_setQueue(m_queue);
    Collect(200);
    const Window root = DefaultRootWindow(m_display);
    // Cursors of their own: a font cursor may come from an animated theme.
    XDefineCursor(m_display, root, PlainCursor(0x55));
    XSync(m_display, False);
    std::vector<pm::QMSG> messages = Collect(3000);
    // Exactly one message: a repeated report of the same shape fails as much as a missing one.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, m_mouseAtom);
    EXPECT_NE(messages[0].mp1, 0u);

    XDefineCursor(m_display, root, PlainCursor(0x0F));
    XSync(m_display, False);
    messages = Collect(3000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, m_mouseAtom);
}

TEST_F(HookNotifyTest, AQueueThatIsGoneIsForgottenUntilTheNextTarget) {
    m_setQueue(m_queue);
    Collect(200);
    pm::WinDestroyMsgQueue(m_queue);
    Fill(0, 0, 20, 20);  // its post fails: the target is forgotten
    // Gives the library time to try its post while no queue exists; Fill waits for the X server
    // only.
    usleep(300000);
    m_queue = pm::WinCreateMsgQueue();
    ASSERT_NE(m_queue, 0u);
    Fill(40, 40, 20, 20);
    // The new queue was never passed to the library, so this drawing must not reach it.
    EXPECT_TRUE(Collect(500).empty());

    m_setQueue(m_queue);
    Fill(80, 80, 20, 20);
    EXPECT_FALSE(Collect(3000).empty());
}

TEST_F(HookNotifyTest, NothingIsReportedAfterUnset) {
    m_setQueue(m_queue);
    Collect(200);
    // TearDown calls this a second time, so unsetting with no target set has to be harmless.
    m_unsetQueue();
    Fill(0, 0, 50, 50);
    EXPECT_TRUE(Collect(500).empty());
}

}  // namespace
