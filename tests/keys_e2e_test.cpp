// Keys by place, end to end: our test viewer lists extended key
// events, waits for the confirmation and sends XT scan codes (with the
// keysyms a US keyboard gives) to quirn, which presses the X keycodes of
// those places on a private X server; an X client of the test records what
// the desktop's layout made of them. The German layout is loaded with
// setxkbmap on an X.Org server (Xvfb ignores it); the rest runs on Xvfb.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Before any X header: Xlib's None macro would clash with the viewer's names.
#include "tests/viewer/testviewer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/support/quirnprocess.h"
#include "tests/support/xeventlog.h"
#include "tests/support/xorgdummy.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr int kEvdevOffset = 8;  // X keycode = kernel input code + 8

const std::string kProfile =
    "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\nLogLevel=9\n";

unsigned LockedModifiers(Display* display) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return state.locked_mods;
}

class KeysEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(320, 240, 24));
        ASSERT_NO_FATAL_FAILURE(StartAll(m_x.Name()));
    }

    // The event log, quirn, a viewer of today and the viewer under test,
    // which has its confirmation.
    void StartAll(const std::string& display) {
        m_control = XOpenDisplay(display.c_str());
        ASSERT_NE(m_control, nullptr);
        m_log = std::make_unique<XEventLog>(display);
        ASSERT_TRUE(m_log->Ready());
        m_quirn = std::make_unique<QuirnProcess>(display);
        m_quirn->WriteProfile(kProfile);
        ASSERT_TRUE(m_quirn->Start());
        ASSERT_TRUE(m_quirn->WaitForLog("quirn : server created ok\n", 20000)) << m_quirn->Output();
        m_port = m_quirn->ListeningPort();
        ASSERT_NE(m_port, 0) << m_quirn->Log();
        // A viewer of today, connected throughout, which must notice nothing.
        ASSERT_NO_FATAL_FAILURE(Join(m_bystander, {viewer::EncodingRaw}));
        ASSERT_EQ(m_bystander.Stats().rectanglesByEncoding.count(viewer::EncodingExtendedKeyEvent), 0u);
        ASSERT_NO_FATAL_FAILURE(Join(m_viewer, {viewer::EncodingRaw, viewer::EncodingExtendedKeyEvent}));
        ASSERT_TRUE(m_viewer.WaitUntil(
            [&] { return m_viewer.Stats().rectanglesByEncoding.count(viewer::EncodingExtendedKeyEvent) == 1; },
            kWaitMs))
            << "no confirmation: " << m_viewer.Error();
    }

    void TearDown() override {
        if (m_quirn && m_bystander.Connected()) {
            // Still served, and never told about extended key events.
            EXPECT_TRUE(m_bystander.RequestFullUpdate(false));
            EXPECT_TRUE(m_bystander.WaitForUpdate(kWaitMs)) << m_bystander.Error();
            EXPECT_EQ(m_bystander.Stats().rectanglesByEncoding.count(viewer::EncodingExtendedKeyEvent), 0u);
        }
        m_viewer.Close();
        m_bystander.Close();
        if (m_quirn) {
            EXPECT_EQ(m_quirn->Stop(20000), 0) << m_quirn->Output();
        }
        m_log.reset();
        if (m_control) XCloseDisplay(m_control);
    }

    void Join(viewer::TestViewer& client, const std::vector<int32_t>& encodings) {
        ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
        ASSERT_TRUE(client.Handshake(viewer::TestViewer::Options())) << client.Error();
        ASSERT_TRUE(client.SetEncodings(encodings));
        ASSERT_TRUE(client.RequestFullUpdate(false));
        ASSERT_TRUE(client.WaitForUpdate(kWaitMs)) << client.Error() << m_quirn->Log();
    }

    void Stroke(uint32_t keysym, uint32_t scanCode) {
        ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, keysym, scanCode));
        ASSERT_TRUE(m_viewer.ExtendedKeyEvent(false, keysym, scanCode));
    }

    XvfbServer m_x;
    Display* m_control = nullptr;
    std::unique_ptr<XEventLog> m_log;
    std::unique_ptr<QuirnProcess> m_quirn;
    viewer::TestViewer m_bystander;
    viewer::TestViewer m_viewer;
    int m_port = 0;
};

// The desktop an X.Org server whose layout can be chosen: as it starts it
// numbers its keys in the older set, not evdev's.
class GermanDesktopKeys : public KeysEndToEnd {
protected:
    void SetUp() override {
        const std::string missing = XorgDummyServer::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(m_xorg.Start()) << m_xorg.Log();
    }
    void Start(const std::vector<std::string>& layout) {
        if (!layout.empty()) {
            std::vector<std::string> command = {"setxkbmap", "-display", m_xorg.Name()};
            command.insert(command.end(), layout.begin(), layout.end());
            ASSERT_EQ(RunProgram(command), 0);
        }
        ASSERT_NO_FATAL_FAILURE(StartAll(m_xorg.Name()));
    }

    XorgDummyServer m_xorg;
};

// A US viewer's keys typed on a German desktop: each place gives what the
// German layout has there, whatever keysym the viewer named with it; scan
// code 0, and codes that name no key, leave the keysym to type.
TEST_F(GermanDesktopKeys, ScanCodesTypeWhatTheDesktopsLayoutHasInTheirPlace) {
    ASSERT_NO_FATAL_FAILURE(Start({"-rules", "evdev", "-model", "pc105", "-layout", "de"}));
    struct Case {
        uint32_t keysym;  // what the US viewer sends
        uint32_t scanCode;
        const char* typed;  // Latin-1
    };
    const Case cases[] = {
        {XK_y, 0x15, "z"},              {XK_z, 0x2C, "y"},
        {XK_semicolon, 0x27, "\xF6"},   {XK_apostrophe, 0x28, "\xE4"},
        {XK_bracketleft, 0x1A, "\xFC"}, {XK_minus, 0x0C, "\xDF"},
        {XK_less, 0x56, "<"},           {XK_q, 0x1E, "a"},  // the place wins over a keysym of another key
        {XK_q, 0, "q"},                 {XK_w, 0x1234, "w"},  // no scan code, or not one
        {XK_e, 0xE0, "e"},                                  // a code that names no key
        {XK_KP_Enter, 0x9C, ""},                            // a 0xE0-prefixed key
        // The key carries the keysym on a level Shift gives: the viewer's
        // Shift has not come (or never comes, with synthetic input).
        {XK_exclam, 0x02, "!"},         {XK_quotedbl, 0x03, "\""},
    };
    std::string expected;
    for (const Case& c : cases) {
        Stroke(c.keysym, c.scanCode);
        expected += c.typed;
    }
    // Shift by its place, then the key of 2: the German layout's Shift+2.
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Shift_L, 0x2A));
    Stroke(XK_at, 0x03);
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(false, XK_Shift_L, 0x2A));
    expected += "\"";
    // The right Alt is AltGr there: with the key of Q it gives @, although
    // the key also carries the q the viewer named.
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Alt_R, 0xB8));
    Stroke(XK_q, 0x10);
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(false, XK_Alt_R, 0xB8));
    expected += "@";
    ASSERT_TRUE(m_log->WaitForText(expected, kWaitMs)) << m_log->Text() << XEventLog::Describe(m_log->Events()) << m_quirn->Log();

    bool keypadEnter = false;
    for (const XLoggedEvent& event : m_log->Events()) {
        if (event.kind == XLoggedEvent::KeyDown && event.keysym == XK_KP_Enter) {
            keypadEnter = true;
            EXPECT_EQ(event.keycode, 96u + kEvdevOffset);
        }
    }
    EXPECT_TRUE(keypadEnter) << XEventLog::Describe(m_log->Events());
    // Every key let go, Shift last.
    const auto nothingHeld = [&] {
        char down[32];
        XQueryKeymap(m_control, down);
        for (const char byte : down)
            if (byte != 0) return false;
        return true;
    };
    EXPECT_TRUE(WaitFor(nothingHeld, kWaitMs)) << XEventLog::Describe(m_log->Events());
}

// Keys numbered otherwise than by evdev would put the scan code's key in
// another place (evdev's Up is Print there): the keysyms serve instead.
TEST_F(GermanDesktopKeys, KeymapsNotNumberedAsEvdevGetTheKeysyms) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    ASSERT_EQ(XKeysymToKeycode(m_control, XK_Up), 98) << "the older numbering";
    Stroke(XK_Up, 0xC8);
    Stroke(XK_KP_Enter, 0x9C);
    Stroke(XK_y, 0x15);
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 6; }, kWaitMs))
        << XEventLog::Describe(m_log->Events());
    EXPECT_EQ(m_log->PressedKeysyms(), (std::vector<KeySym>{XK_Up, XK_KP_Enter, XK_y})) << XEventLog::Describe(m_log->Events());
}

// A key by place types what the desktop's locks make of it, so the
// desktop's Caps Lock and Num Lock follow what the viewer's keysyms show.
TEST_F(KeysEndToEnd, LockKeysFollowTheViewer) {
    const unsigned numLock = XkbKeysymToModifiers(m_control, XK_Num_Lock);
    ASSERT_NE(numLock, 0u);
    XkbLockModifiers(m_control, XkbUseCoreKbd, LockMask | numLock, LockMask);
    XSync(m_control, False);
    ASSERT_EQ(LockedModifiers(m_control) & (LockMask | numLock), unsigned(LockMask));

    Stroke(XK_a, 0x1E);        // the viewer's Caps Lock is off
    Stroke(XK_KP_1, 0x4F);     // its Num Lock is on
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 4; }, kWaitMs));
    EXPECT_EQ(LockedModifiers(m_control) & (LockMask | numLock), numLock);
    Stroke(XK_B, 0x30);        // now its Caps Lock is on
    Stroke(XK_KP_End, 0x4F);   // and its Num Lock off
    const std::vector<KeySym> expected = {XK_a, XK_KP_1, XK_B, XK_KP_End};
    ASSERT_TRUE(m_log->WaitFor([&](const auto& events) { return events.size() >= 8; }, kWaitMs));
    EXPECT_EQ(m_log->PressedKeysyms(), expected) << XEventLog::Describe(m_log->Events());
    EXPECT_EQ(LockedModifiers(m_control) & (LockMask | numLock), unsigned(LockMask));

    // Shift and a capital: Caps Lock off at the viewer, as the desktop has it.
    m_log->Clear();
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Shift_L, 0x2A));
    Stroke(XK_C, 0x2E);
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(false, XK_Shift_L, 0x2A));
    ASSERT_TRUE(m_log->WaitForText("C", kWaitMs)) << XEventLog::Describe(m_log->Events());
    EXPECT_EQ(LockedModifiers(m_control) & LockMask, 0u);
}

// Keys a viewer holds by place are let go when it leaves, and Ctrl-Alt-Del
// stays with the local user whichever way its keys are named.
TEST_F(KeysEndToEnd, HeldKeysAreLetGoAndCtrlAltDelStaysLocal) {
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Control_L, 0x1D));
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Alt_L, 0x38));
    Stroke(XK_Delete, 0xD3);
    Stroke(XK_KP_Delete, 0x53);
    ASSERT_TRUE(m_quirn->WaitForLog("Ctrl-Alt-Del pressed\n", kWaitMs)) << m_quirn->Log();
    ASSERT_TRUE(m_viewer.ExtendedKeyEvent(true, XK_Shift_L, 0x2A));
    auto held = [&](unsigned keycode) {
        char keys[32];
        XQueryKeymap(m_control, keys);
        return ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
    };
    const unsigned control = 29 + kEvdevOffset, alt = 56 + kEvdevOffset, shift = 42 + kEvdevOffset;
    ASSERT_TRUE(WaitFor([&] { return held(control) && held(alt) && held(shift); }, kWaitMs));
    m_viewer.Close();
    EXPECT_TRUE(WaitFor([&] { return !held(control) && !held(alt) && !held(shift); }, kWaitMs)) << m_quirn->Log();
    for (const KeySym keysym : m_log->PressedKeysyms()) {
        EXPECT_NE(keysym, XK_Delete);
        EXPECT_NE(keysym, XK_KP_Delete);
    }
}

}  // namespace
