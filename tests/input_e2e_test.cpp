// Viewers controlling the desktop, end to end: our test viewer sends RFB
// key, pointer and cut-text messages to quirn, which injects them into a
// private Xvfb; an X client of the test records what arrives there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Before any X header: Xlib's None macro would clash with the viewer's names.
#include "tests/viewer/testviewer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/support/pointermapping.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xeventlog.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

std::string Profile(bool inputsEnabled, const std::string& extra) {
    return std::string("[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
                       "\nHTTPConnect=0\nLogLevel=9\nInputsEnabled=") +
           (inputsEnabled ? "1" : "0") + "\n" + extra;
}


size_t CountKind(const std::vector<XLoggedEvent>& events, XLoggedEvent::Kind kind) {
    size_t count = 0;
    for (const XLoggedEvent& event : events) count += event.kind == kind;
    return count;
}

class InputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_x.Start(kWidth, kHeight, 24)); }

    void TearDown() override {
        m_viewers.clear();
        // An orderly end, also under the sanitizers (a leak report fails it).
        if (m_quirn) {
            EXPECT_EQ(m_quirn->Stop(20000), 0) << m_quirn->Output();
        }
        m_log.reset();
        m_keymap.reset();
        if (m_control) XCloseDisplay(m_control);
    }

    // Starts quirn, the event log and one viewer whose first update has come,
    // so the desktop and its injection are running.
    void StartAll(bool inputsEnabled = true, const std::string& extraSettings = "") {
        m_control = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_control, nullptr);
        m_keymap = std::make_unique<KeymapSnapshot>(m_control);
        m_log = std::make_unique<XEventLog>(m_x.Name());
        ASSERT_TRUE(m_log->Ready());
        m_quirn = std::make_unique<QuirnProcess>(m_x.Name());
        const std::string profile = Profile(inputsEnabled, extraSettings);
        m_quirn->WriteProfile(profile);
        ASSERT_TRUE(m_quirn->Start());
        ASSERT_TRUE(m_quirn->WaitForLog("quirn : server created ok\n", 20000)) << m_quirn->Output();
        m_port = m_quirn->ListeningPort();
        ASSERT_NE(m_port, 0) << m_quirn->Log();
        AddViewer();
    }

    viewer::TestViewer& AddViewer() {
        auto client = std::make_unique<viewer::TestViewer>();
        EXPECT_TRUE(client->Connect("127.0.0.1", m_port));
        EXPECT_TRUE(client->Handshake(viewer::TestViewer::Options())) << client->Error();
        EXPECT_TRUE(client->RequestFullUpdate(false));
        EXPECT_TRUE(client->WaitForUpdate(kWaitMs)) << client->Error() << m_quirn->Log();
        m_viewers.push_back(std::move(client));
        return *m_viewers.back();
    }

    viewer::TestViewer& Viewer() { return *m_viewers.front(); }

    void Key(uint32_t keysym, bool down) { ASSERT_TRUE(Viewer().KeyEvent(down, keysym)); }
    void Stroke(uint32_t keysym) {
        Key(keysym, true);
        Key(keysym, false);
    }

    // Types as a US viewer does: Shift held around shifted characters.
    void Type(const std::string& text) {
        const std::string shifted = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()_+{}|:\"<>?~";
        for (const char c : text) {
            const bool shift = shifted.find(c) != std::string::npos;
            if (shift) Key(XK_Shift_L, true);
            Stroke(static_cast<unsigned char>(c));
            if (shift) Key(XK_Shift_L, false);
        }
    }

    XvfbServer m_x;
    Display* m_control = nullptr;
    std::unique_ptr<KeymapSnapshot> m_keymap;
    std::unique_ptr<XEventLog> m_log;
    std::unique_ptr<QuirnProcess> m_quirn;
    std::vector<std::unique_ptr<viewer::TestViewer>> m_viewers;
    int m_port = 0;
};

const std::string kSample = "Hello, World! 1+1=2";

TEST_F(InputEndToEnd, TypedTextArrivesOnEveryLayout) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Type(kSample);
    EXPECT_TRUE(m_log->WaitForText(kSample, kWaitMs)) << m_log->Text();

    LoadGermanLikeKeymap(m_control);
    m_log->Clear();
    const std::string german = kSample + " zy@\"\xE4";
    Type(german);
    EXPECT_TRUE(m_log->WaitForText(german, kWaitMs)) << "German-like: " << m_log->Text();

    LoadFrenchLikeKeymap(m_control);
    m_log->Clear();
    const std::string french = kSample + " aq 0123456789";
    Type(french);
    EXPECT_TRUE(m_log->WaitForText(french, kWaitMs)) << "French-like: " << m_log->Text();
}

TEST_F(InputEndToEnd, CharacterMissingFromTheKeymapIsTypedThroughASpareKey) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_EQ(BoundKeycode(m_control, XK_currency), 0);
    Type("a\xA4z");
    EXPECT_TRUE(m_log->WaitForText("a\xA4z", kWaitMs)) << m_log->Text() << XEventLog::Describe(m_log->Events());
    EXPECT_TRUE(WaitFor([&] { return BoundKeycode(m_control, XK_currency) == 0; }, kWaitMs))
        << "the spare keycode is given back";
}

TEST_F(InputEndToEnd, NamedKeysAndModifiersArrive) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::vector<KeySym> keys = {XK_Return, XK_BackSpace, XK_Tab,    XK_Escape, XK_Left,   XK_Up,
                                      XK_Right,  XK_Down,      XK_Home,   XK_End,    XK_Prior,  XK_Next,
                                      XK_Insert, XK_Delete,    XK_F1,     XK_F2,     XK_F3,     XK_F4,
                                      XK_F5,     XK_F6,        XK_F7,     XK_F8,     XK_F9,     XK_F10,
                                      XK_F11,    XK_F12};
    for (const KeySym key : keys) Stroke(key);
    // No keysym at all: reported once, nothing typed.
    Stroke(0xABCD);
    Stroke(0xABCD);
    Key(XK_Control_L, true);
    Stroke('c');
    Key(XK_Control_L, false);
    Key(XK_Alt_L, true);
    Stroke('x');
    Key(XK_Alt_L, false);
    Key(XK_Shift_L, true);
    Stroke(XK_F5);
    Key(XK_Shift_L, false);

    auto pressed = [](const std::vector<XLoggedEvent>& events, KeySym keysym) -> const XLoggedEvent* {
        for (const XLoggedEvent& event : events) {
            if (event.kind == XLoggedEvent::KeyDown && event.keysym == keysym) return &event;
        }
        return nullptr;
    };
    // Every key that went through has been released: the named keys, c, x,
    // F5 and the three modifiers.
    const size_t releases = keys.size() + 6;
    ASSERT_TRUE(m_log->WaitFor([&](const auto& events) { return CountKind(events, XLoggedEvent::KeyUp) >= releases; },
                               kWaitMs));
    std::vector<KeySym> named;
    for (const KeySym keysym : m_log->PressedKeysyms()) {
        if (named.size() < keys.size()) named.push_back(keysym);
    }
    EXPECT_EQ(named, keys);

    const std::vector<XLoggedEvent> events = m_log->Events();
    ASSERT_NE(pressed(events, XK_c), nullptr);
    EXPECT_TRUE(pressed(events, XK_c)->state & ControlMask);
    ASSERT_NE(pressed(events, XK_x), nullptr);
    EXPECT_TRUE(pressed(events, XK_x)->state & Mod1Mask);
    EXPECT_FALSE(pressed(events, XK_x)->state & ControlMask) << "Ctrl was released before";
    // The second F5 press is the shifted one.
    const XLoggedEvent* shiftedF5 = nullptr;
    for (const XLoggedEvent& event : events) {
        if (event.kind == XLoggedEvent::KeyDown && event.keysym == XK_F5) shiftedF5 = &event;
    }
    EXPECT_TRUE(shiftedF5->state & ShiftMask);
    const std::string log = m_quirn->Log();
    const std::string line = "ignoring unknown keysym 43981\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "reported once";
}

// Every kind of key a viewer sends arrives as that key: keypad, lock keys,
// Super, Menu, Print, AltGr, Meta, right-hand modifiers, F13, and keysyms
// the US map has no key for (euro, Cyrillic, a dead key, a Unicode keysym).
TEST_F(InputEndToEnd, EveryKindOfKeysymArrivesAsItself) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::vector<KeySym> keys = {
        XK_KP_0,      XK_KP_5,        XK_KP_9,        XK_KP_Add,          XK_KP_Subtract, XK_KP_Multiply,
        XK_KP_Divide, XK_KP_Decimal,  XK_KP_Equal,    XK_KP_Enter,        XK_KP_Home,     XK_KP_Left,
        XK_KP_Delete, XK_Caps_Lock,   XK_Caps_Lock,   XK_Num_Lock,        XK_Num_Lock,    XK_Scroll_Lock,
        XK_Super_L,   XK_Super_R,     XK_Menu,        XK_Print,           XK_ISO_Level3_Shift, XK_Meta_L,
        XK_Alt_R,     XK_Shift_R,     XK_Control_R,   XK_F13,             XK_EuroSign,    XK_Cyrillic_zhe,
        XK_dead_acute, XK_dead_circumflex, 0x0100263A /* U+263A */};
    for (const KeySym key : keys) Stroke(static_cast<uint32_t>(key));
    ASSERT_TRUE(m_log->WaitFor(
        [&](const auto& events) { return CountKind(events, XLoggedEvent::KeyUp) >= keys.size(); }, kWaitMs))
        << XEventLog::Describe(m_log->Events()) << m_quirn->Log();
    EXPECT_EQ(m_log->PressedKeysyms(), keys) << XEventLog::Describe(m_log->Events());

    // The right-hand modifiers are the keys of the right hand.
    for (const KeySym key : {XK_Shift_R, XK_Control_R, XK_Alt_R}) {
        for (const XLoggedEvent& event : m_log->Events()) {
            if (event.kind == XLoggedEvent::KeyDown && event.keysym == key) {
                EXPECT_EQ(event.keycode, unsigned(XKeysymToKeycode(m_control, key))) << XKeysymToString(key);
            }
        }
    }
    // Nothing stays held or locked.
    char down[32];
    XQueryKeymap(m_control, down);
    for (int keycode = 8; keycode < 256; ++keycode)
        EXPECT_FALSE((down[keycode / 8] >> (keycode % 8)) & 1) << "keycode " << keycode << " held";
    XkbStateRec state{};
    XkbGetState(m_control, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.mods, 0) << "modifiers left on";
    EXPECT_EQ(state.group, 0);
}

// A viewer on a German keyboard holds AltGr and sends the characters AltGr
// gives there; the desktop's German-like map types them with its own keys.
TEST_F(InputEndToEnd, AltGrCharactersArriveOnAGermanLikeMap) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    LoadGermanLikeKeymap(m_control);
    const int e = BoundKeycode(m_control, XK_e);
    KeySym euroKey[] = {XK_e, XK_E, XK_EuroSign, XK_EuroSign, XK_EuroSign, XK_EuroSign};
    XChangeKeyboardMapping(m_control, e, 6, euroKey, 1);
    XSync(m_control, False);
    m_log->Clear();
    Key(XK_ISO_Level3_Shift, true);
    Stroke('@');
    Stroke(XK_EuroSign);
    Key(XK_ISO_Level3_Shift, false);
    Stroke('z');
    ASSERT_TRUE(m_log->WaitForText("@z", kWaitMs)) << m_log->Text() << XEventLog::Describe(m_log->Events());
    const std::vector<XLoggedEvent> events = m_log->Events();
    bool euro = false;
    for (const XLoggedEvent& event : events) {
        if (event.kind != XLoggedEvent::KeyDown) continue;
        if (event.keysym == XK_at) {
            EXPECT_EQ(event.keycode, unsigned(BoundKeycode(m_control, XK_q)));
        }
        if (event.keysym == XK_EuroSign) {
            euro = true;
            EXPECT_EQ(event.keycode, unsigned(e)) << "the map's own key, not a spare one";
        }
    }
    EXPECT_TRUE(euro) << XEventLog::Describe(events);
    XkbStateRec state{};
    XkbGetState(m_control, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.mods, 0) << "modifiers left on";
}

TEST_F(InputEndToEnd, CtrlAltDelPressIsNotInjected) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Key(XK_Control_L, true);
    Key(XK_Alt_L, true);
    Stroke(XK_Delete);
    Key(XK_Alt_L, false);
    Key(XK_Control_L, false);
    Stroke('k');
    ASSERT_TRUE(m_quirn->WaitForLog("Ctrl-Alt-Del pressed\n", kWaitMs)) << m_quirn->Log();
    ASSERT_TRUE(m_log->WaitForText("k", kWaitMs));
    for (const KeySym keysym : m_log->PressedKeysyms()) EXPECT_NE(keysym, XK_Delete);
}

TEST_F(InputEndToEnd, ModifiersLeftDownAreReleasedWhenTheLastViewerLeaves) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Key(XK_Control_L, true);
    Key(XK_Shift_L, true);
    auto down = [&](KeySym keysym) {
        char keys[32];
        XQueryKeymap(m_control, keys);
        const int keycode = XKeysymToKeycode(m_control, keysym);
        return ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
    };
    ASSERT_TRUE(WaitFor([&] { return down(XK_Control_L) && down(XK_Shift_L); }, kWaitMs));
    m_viewers.clear();
    EXPECT_TRUE(WaitFor([&] { return !down(XK_Control_L) && !down(XK_Shift_L); }, kWaitMs)) << m_quirn->Log();
}

// A viewer that goes mid-press leaves nothing down: Super, Hyper, a letter
// and a button it held are let go, while a key another viewer holds stays.
TEST_F(InputEndToEnd, WhatADepartingViewerHeldIsReleasedButNotWhatOthersHold) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    viewer::TestViewer& stays = AddViewer();
    ASSERT_TRUE(stays.KeyEvent(true, XK_Shift_L));
    auto down = [&](KeySym keysym) {
        const int keycode = BoundKeycode(m_control, keysym);
        char keys[32];
        XQueryKeymap(m_control, keys);
        return keycode != 0 && ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
    };
    auto buttonDown = [&] {
        Window root, child;
        int rootX, rootY, x, y;
        unsigned mask = 0;
        XQueryPointer(m_control, DefaultRootWindow(m_control), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return (mask & Button1Mask) != 0;
    };
    Key(XK_Super_L, true);
    Key(XK_Hyper_L, true);
    Key(XK_a, true);
    ASSERT_TRUE(Viewer().PointerEvent(0x01, 20, 20));
    const std::vector<KeySym> leaving = {XK_Super_L, XK_Hyper_L, XK_a};
    auto allDown = [&] {
        for (const KeySym keysym : leaving)
            if (!down(keysym)) return false;
        return buttonDown() && down(XK_Shift_L);
    };
    ASSERT_TRUE(WaitFor(allDown, kWaitMs)) << XEventLog::Describe(m_log->Events()) << m_quirn->Log();

    const int port = Viewer().LocalPort();
    m_viewers.front()->Close();
    ASSERT_TRUE(m_quirn->WaitForLog("zebclient : viewer 127.0.0.1:" + std::to_string(port) + " disconnected", kWaitMs));
    EXPECT_TRUE(WaitFor([&] {
        for (const KeySym keysym : leaving)
            if (down(keysym)) return false;
        return !buttonDown();
    }, kWaitMs)) << XEventLog::Describe(m_log->Events()) << m_quirn->Log();
    // The releases went out before the departure was logged, on the one
    // injection connection, so a key typed now comes after them.
    m_log->Clear();
    ASSERT_TRUE(stays.KeyEvent(true, XK_F5));
    ASSERT_TRUE(stays.KeyEvent(false, XK_F5));
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return !events.empty(); }, kWaitMs));
    EXPECT_EQ(m_log->Events().front().keysym, KeySym(XK_F5)) << XEventLog::Describe(m_log->Events());
    EXPECT_TRUE(m_log->Events().front().state & ShiftMask) << "the other viewer's Shift was released";
    EXPECT_TRUE(down(XK_Shift_L));
    ASSERT_TRUE(stays.KeyEvent(false, XK_Shift_L));
}

TEST_F(InputEndToEnd, ClicksArriveAtTheirPositionWithTheirButtons) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    struct Case {
        uint8_t mask;
        unsigned button;
    };
    int x = 40;
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{4, 3}}) {
        m_log->Clear();
        ASSERT_TRUE(Viewer().PointerEvent(0, x, 100));
        ASSERT_TRUE(Viewer().PointerEvent(c.mask, x, 100));
        ASSERT_TRUE(Viewer().PointerEvent(0, x, 100));
        ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 2; }, kWaitMs));
        const XLoggedEvent press = m_log->Events()[0];
        EXPECT_EQ(press.kind, XLoggedEvent::ButtonDown);
        EXPECT_EQ(press.button, c.button) << "mask " << int(c.mask);
        EXPECT_EQ(press.rootX, x);
        EXPECT_EQ(press.rootY, 100);
        x += 50;
    }

    // Two buttons changing in one event give both transitions.
    m_log->Clear();
    ASSERT_TRUE(Viewer().PointerEvent(5, 300, 200));
    ASSERT_TRUE(Viewer().PointerEvent(0, 300, 200));
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 4; }, kWaitMs));
    EXPECT_EQ(CountKind(m_log->Events(), XLoggedEvent::ButtonDown), 2u);
    EXPECT_EQ(CountKind(m_log->Events(), XLoggedEvent::ButtonUp), 2u);
}

// Wheel up, down, left, right and the back button: one press and one release
// of X buttons 4 to 8 each, in order; a wheel bit held over several events
// does not repeat.
TEST_F(InputEndToEnd, WheelAndExtraButtonsArriveOnceEach) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    m_log->Clear();
    for (const uint8_t bit : {uint8_t(0x08), uint8_t(0x10), uint8_t(0x20), uint8_t(0x40), uint8_t(0x80)}) {
        ASSERT_TRUE(Viewer().PointerEvent(bit, 60, 60));
        ASSERT_TRUE(Viewer().PointerEvent(bit, 61, 60));
        ASSERT_TRUE(Viewer().PointerEvent(0, 61, 60));
    }
    // The left click that follows marks the end of what the wheel caused.
    ASSERT_TRUE(Viewer().PointerEvent(1, 61, 60));
    ASSERT_TRUE(Viewer().PointerEvent(0, 61, 60));
    ASSERT_TRUE(m_log->WaitFor(
        [](const auto& events) {
            return !events.empty() && events.back().kind == XLoggedEvent::ButtonUp && events.back().button == 1;
        },
        kWaitMs));
    std::vector<std::pair<XLoggedEvent::Kind, unsigned>> seen;
    for (const XLoggedEvent& event : m_log->Events()) seen.emplace_back(event.kind, event.button);
    std::vector<std::pair<XLoggedEvent::Kind, unsigned>> expected;
    for (unsigned button : {4u, 5u, 6u, 7u, 8u, 1u}) {
        expected.emplace_back(XLoggedEvent::ButtonDown, button);
        expected.emplace_back(XLoggedEvent::ButtonUp, button);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(InputEndToEnd, LeftButtonStaysPrimaryWithSwappedPointerMapping) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    SwappedPointerButtons swapped(m_control);
    ASSERT_TRUE(swapped.Active());
    for (const uint8_t mask : {uint8_t(1), uint8_t(4)}) {
        m_log->Clear();
        ASSERT_TRUE(Viewer().PointerEvent(mask, 20, 20));
        ASSERT_TRUE(Viewer().PointerEvent(0, 20, 20));
        ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 2; }, kWaitMs));
        // The viewer's buttons keep their meaning (primary, secondary); the
        // local user's swap applies to the local mouse.
        EXPECT_EQ(m_log->Events()[0].button, mask == 1 ? 1u : 3u);
    }
}

TEST_F(InputEndToEnd, DisabledInputsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(StartAll(false));
    Type("abc");
    ASSERT_TRUE(Viewer().PointerEvent(1, 30, 30));
    ASSERT_TRUE(Viewer().PointerEvent(0, 30, 30));
    // A round trip through the server: its answer comes after the input was
    // handled, and any injection is synchronised with X before that. A key
    // sent to the log's window now reaches it after whatever X made of such
    // an injection.
    ASSERT_TRUE(Viewer().RequestFullUpdate(false));
    ASSERT_TRUE(Viewer().WaitForUpdate(kWaitMs));
    XEvent marker{};
    marker.xkey.type = KeyPress;
    marker.xkey.display = m_control;
    marker.xkey.root = DefaultRootWindow(m_control);
    marker.xkey.same_screen = True;
    marker.xkey.keycode = XKeysymToKeycode(m_control, XK_F12);
    ASSERT_NE(marker.xkey.keycode, 0u);
    ASSERT_TRUE(XSendEvent(m_control, InputFocus, False, KeyPressMask, &marker));
    XSync(m_control, False);
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return !events.empty(); }, kWaitMs));
    const std::vector<XLoggedEvent> events = m_log->Events();
    ASSERT_EQ(events.size(), 1u) << "the disabled input reached X";
    EXPECT_EQ(events[0].keysym, KeySym(XK_F12));
}

TEST_F(InputEndToEnd, ClipboardTravelsBothWays) {
    // Text copied before any viewer is connected stays local.
    ASSERT_EQ(RunProgram({"sh", "-c", "printf early | xclip -i -selection clipboard"}, {"DISPLAY=" + m_x.Name()},
                         kWaitMs),
              0);
    ASSERT_NO_FATAL_FAILURE(StartAll());
    viewer::TestViewer& second = AddViewer();

    // A viewer's text becomes the X clipboard and comes back to every viewer.
    // The X clipboard's news reach viewers in order, so the early text, had
    // it travelled, would have come before this one.
    ASSERT_TRUE(Viewer().ClientCutText("a\nb"));
    for (viewer::TestViewer* client : {&Viewer(), &second}) {
        ASSERT_TRUE(client->WaitUntil([&] { return client->Stats().lastCutText == "a\nb"; }, kWaitMs))
            << client->Stats().lastCutText << client->Error();
        EXPECT_EQ(client->Stats().cutTexts, 1u) << "text copied before any viewer came was sent";
    }
    const std::string file = m_quirn->Home() + "/xclip.txt";
    ASSERT_EQ(RunProgram({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + m_x.Name()}, kWaitMs, file), 0);
    EXPECT_EQ(ReadWholeFile(file), "a\nb");
    // Also as the primary selection, for a middle-click paste.
    ASSERT_EQ(RunProgram({"xclip", "-o", "-selection", "primary"}, {"DISPLAY=" + m_x.Name()}, kWaitMs, file), 0);
    EXPECT_EQ(ReadWholeFile(file), "a\nb");

    // Text copied in X now reaches every viewer, without carriage returns.
    ASSERT_EQ(RunProgram({"sh", "-c", "printf 'x\\r\\ny' | xclip -i -selection clipboard"},
                         {"DISPLAY=" + m_x.Name()}, kWaitMs),
              0);
    for (viewer::TestViewer* client : {&Viewer(), &second}) {
        ASSERT_TRUE(client->WaitUntil([&] { return client->Stats().lastCutText == "x\ny"; }, kWaitMs))
            << client->Stats().lastCutText;
    }
    // The primary selection stays the viewer's until an application takes that one.
    ASSERT_EQ(RunProgram({"xclip", "-o", "-selection", "primary"}, {"DISPLAY=" + m_x.Name()}, kWaitMs, file), 0);
    EXPECT_EQ(ReadWholeFile(file), "a\nb");
}

// Sets an X selection as another application would, and waits until that
// application really owns it (xclip hands it to a copy in the background).
void XclipSet(const std::string& display, const std::string& selection, const std::string& text,
              const std::string& scratch) {
    ASSERT_EQ(RunProgram({"sh", "-c", "printf '" + text + "' | xclip -i -selection " + selection},
                         {"DISPLAY=" + display}, kWaitMs),
              0);
    ASSERT_TRUE(WaitFor([&] {
        return RunProgram({"xclip", "-o", "-selection", selection}, {"DISPLAY=" + display}, kWaitMs, scratch) == 0 &&
               ReadWholeFile(scratch) == text;
    }, kWaitMs)) << selection << " never held " << text;
}

// Text selected on the desktop reaches viewers.
TEST_F(InputEndToEnd, SelectedTextReachesViewers) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_NO_FATAL_FAILURE(XclipSet(m_x.Name(), "primary", "picked", m_quirn->Home() + "/xclip.txt"));
    EXPECT_TRUE(Viewer().WaitUntil([&] { return Viewer().Stats().lastCutText == "picked"; }, kWaitMs))
        << Viewer().Stats().lastCutText << m_quirn->Log();
    EXPECT_EQ(Viewer().Stats().cutTexts, 1u);
}

// With SharePrimary=0, text copied after a selection is the first and only
// text viewers get.
TEST_F(InputEndToEnd, SelectedTextStaysWhenSharingIsOff) {
    ASSERT_NO_FATAL_FAILURE(StartAll(true, "SharePrimary=0\n"));
    const std::string scratch = m_quirn->Home() + "/xclip.txt";
    ASSERT_NO_FATAL_FAILURE(XclipSet(m_x.Name(), "primary", "picked", scratch));
    ASSERT_NO_FATAL_FAILURE(XclipSet(m_x.Name(), "clipboard", "copied", scratch));
    ASSERT_TRUE(Viewer().WaitUntil([&] { return Viewer().Stats().lastCutText == "copied"; }, kWaitMs))
        << Viewer().Stats().lastCutText;
    EXPECT_EQ(Viewer().Stats().cutTexts, 1u) << "the selected text was sent";
}

}  // namespace
