// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "hooks/xinject.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hooks/quirnhk.h"
#include "tests/support/pointermapping.h"
#include "tests/support/xeventlog.h"
#include "tests/support/xvfb.h"

namespace quirnhk {
namespace {

// Upper limit in milliseconds for each wait in these tests. It has to stay well above
// XInjector::kSpareHold (500 ms), because one test waits for a spare keycode to run out its hold
// time.
constexpr int kWaitMs = 3000;

// One server for the whole binary. It is created before the hook library's
// injection connection and so outlives it at exit.
const XvfbServer& Server() {
    // Built on the first call and shared by the tests after it. A failed start shows up as an
    // empty Name(), which SetUp turns into a test failure.
    static XvfbServer server;
    if (!server.Running()) server.Start(640, 480, 24);
    return server;
}

// Fixture with three parties on one server: m_injector sends input, m_log records what a client
// receives, and m_control is a separate connection for changing and querying server state. Because
// the server outlives a single test, a keymap, lock or button mapping set by one test would be
// there for the next unless it is put back.
class XInjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Server().Name().empty()) << "Xvfb did not start";
        // The injection turns y back with the current height of $DISPLAY.
        setenv("DISPLAY", Server().Name().c_str(), 1);
        m_control = XOpenDisplay(Server().Name().c_str());
        ASSERT_NE(m_control, nullptr);
        // Taken before the test body runs, so it holds the keymap as it was before a Load...Map
        // call replaces it.
        m_keymap = std::make_unique<KeymapSnapshot>(m_control);
        m_log = std::make_unique<XEventLog>(Server().Name());
        ASSERT_TRUE(m_log->Ready());
        ASSERT_TRUE(m_injector.Open(Server().Name().c_str()));
    }

    // GoogleTest also calls this after a failed SetUp, so m_control may still be null. The log and
    // the snapshot go first; the snapshot was built on m_control and must not outlive that
    // connection.
    void TearDown() override {
        m_log.reset();
        m_keymap.reset();
        if (m_control) XCloseDisplay(m_control);
    }

    // Types a string by keysyms, as a viewer that sends no Shift would.
    void Type(const std::string& text) {
        for (const char c : text) {
            // Latin-1 keysyms equal their character codes, so the byte is the keysym. The cast
            // matters for bytes above 0x7F: where char is signed, 0xE4 would otherwise widen to a
            // huge, unrelated value.
            const KeySym keysym = static_cast<unsigned char>(c);
            // With fallback keycode 0, a keysym that can't be typed makes Key return false instead
            // of pressing some other key. A failed ASSERT here leaves only this helper, not the
            // calling test.
            ASSERT_TRUE(m_injector.Key(keysym, 0, true)) << c;
            ASSERT_TRUE(m_injector.Key(keysym, 0, false)) << c;
        }
    }

    // Types a string as a viewer that holds Shift for upper-case letters and
    // the shifted punctuation of a US keyboard.
    void TypeWithShift(const std::string& text) {
        // The list describes a US keyboard whatever map the server has loaded. On another map the
        // injector therefore gets Shift for characters that need a different level there, and has
        // to correct for it.
        const std::string shifted = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()_+{}|:\"<>?~";
        for (const char c : text) {
            const bool shift = shifted.find(c) != std::string::npos;
            if (shift) m_injector.Key(XK_Shift_L, 0, true);
            m_injector.Key(static_cast<unsigned char>(c), 0, true);
            m_injector.Key(static_cast<unsigned char>(c), 0, false);
            if (shift) m_injector.Key(XK_Shift_L, 0, false);
        }
    }

    // Gives the key that has the keysym on any of its levels, so XK_z and XK_Z lead to the same
    // keycode on an ordinary letter key.
    int KeycodeOf(KeySym keysym) { return XKeysymToKeycode(m_control, keysym); }
    // The leading :: reaches the support function; without it the name would find this member,
    // which takes one argument. The tests read 0 as "no key has it".
    int BoundKeycode(KeySym keysym) { return ::BoundKeycode(m_control, keysym); }
    void LoadGermanLikeMap() { LoadGermanLikeKeymap(m_control); }
    void LoadFrenchLikeMap() { LoadFrenchLikeKeymap(m_control); }

    bool KeyDown(int keycode) {
        // The server reports 256 keycodes as one bit each in 32 bytes. Keycode 50 is in byte 50 /
        // 8 = 6 at bit 50 % 8 = 2.
        char keys[32];
        XQueryKeymap(m_control, keys);
        return (keys[keycode / 8] >> (keycode % 8)) & 1;
    }

    Display* m_control = nullptr;
    std::unique_ptr<KeymapSnapshot> m_keymap;
    std::unique_ptr<XEventLog> m_log;
    XInjector m_injector;

};


// Mixes both shift levels of a US keyboard: H, W, ! and + need Shift there, while the comma, = and
// the digits do not. It is plain ASCII, so Type can use its bytes as keysyms.
const std::string kSample = "Hello, World! 1+1=2";

TEST_F(XInjectTest, TypesTextOnUsKeymap) {
    Type(kSample);
    EXPECT_TRUE(m_log->WaitForText(kSample, kWaitMs)) << m_log->Text();
    m_log->Clear();
    TypeWithShift(kSample);
    EXPECT_TRUE(m_log->WaitForText(kSample, kWaitMs)) << m_log->Text();
    // Zero spares shows that the characters came from real keys and not from temporary bindings.
    EXPECT_EQ(m_injector.SparesBound(), 0u);
}

TEST_F(XInjectTest, TypesTextOnGermanLikeKeymap) {
    LoadGermanLikeMap();
    // Adds characters that German keyboards place differently from US ones, and the Latin-1 bytes
    // for a and A with umlaut. TypeWithShift holds no Shift for the capital umlaut, as it is not
    // in its US list, so the injector has to add it.
    const std::string text = kSample + " yz@\"\xE4\xC4";
    Type(text);
    EXPECT_TRUE(m_log->WaitForText(text, kWaitMs)) << m_log->Text();
    m_log->Clear();
    TypeWithShift(text);
    EXPECT_TRUE(m_log->WaitForText(text, kWaitMs)) << m_log->Text();
    EXPECT_EQ(m_injector.SparesBound(), 0u) << "every character is on some key";
}

// French keyboards swap a and q against the US layout and put digits on the shifted level.
// TypeWithShift sends digits with no Shift held, so the injector must supply whatever modifier the
// map asks for.
TEST_F(XInjectTest, TypesTextOnFrenchLikeKeymap) {
    LoadFrenchLikeMap();
    const std::string text = kSample + " aq 0123456789";
    Type(text);
    EXPECT_TRUE(m_log->WaitForText(text, kWaitMs)) << m_log->Text();
    m_log->Clear();
    TypeWithShift(text);
    EXPECT_TRUE(m_log->WaitForText(text, kWaitMs)) << m_log->Text();
}

// Calls the planner directly with made-up keyboard states, so nothing is injected and the chosen
// key, modifiers and group can be checked on their own.
TEST_F(XInjectTest, PlanNamesLevelAndGroupChanges) {
    LoadGermanLikeMap();
    XkbDescPtr xkb = XkbGetMap(m_control, XkbAllClientInfoMask, XkbUseCoreKbd);
    ASSERT_NE(xkb, nullptr);
    const KeyboardSnapshot idle;
    const auto z = PlanKeysym(xkb, XK_z, idle);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->keycode, KeycodeOf(XK_Z));
    // Cost 0 means the idle state already selects the level and group, with no temporary change
    // around the press.
    EXPECT_EQ(z->cost, 0);
    const auto upper = PlanKeysym(xkb, XK_Z, idle);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->addMods, unsigned(ShiftMask));
    KeyboardSnapshot shifted;
    // Shift held down counts in the base modifiers as well as in the effective ones, so both are
    // set to imitate a real state.
    shifted.baseMods = shifted.effectiveMods = ShiftMask;
    const auto lower = PlanKeysym(xkb, XK_z, shifted);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->removeMods, unsigned(ShiftMask));
    const auto at = PlanKeysym(xkb, XK_at, idle);
    ASSERT_TRUE(at);
    // Either answer is valid, since a map can reach the third character of a key through a
    // modifier or through another group.
    EXPECT_TRUE(at->addMods != 0 || at->group >= 0) << "@ needs AltGr or the second group";
    // An empty plan is what sends a keysym on to the spare keycodes or the fallback.
    EXPECT_FALSE(PlanKeysym(xkb, XK_currency, idle));
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
}

TEST_F(XInjectTest, MissingCharacterUsesSpareKeycodeAndFreesIt) {
    // Without this precondition the keysym would be typed from a real key and the spare path would
    // go untested. XK_currency is 0xA4, the same value as the byte typed below.
    ASSERT_EQ(BoundKeycode(XK_currency), 0);
    Type("\xA4");
    EXPECT_TRUE(m_log->WaitForText("\xA4", kWaitMs)) << m_log->Text();
    EXPECT_EQ(m_injector.SparesBound(), 1u);
    EXPECT_NE(BoundKeycode(XK_currency), 0) << "still bound during the hold time";
    // A spare is released by a call to FreeIdleSpares, so the wait has to make that call on each
    // poll. Passing false keeps the hold time in force; true would unbind at once and prove
    // nothing about it. The result of the wait is ignored because the next check repeats the
    // condition.
    WaitFor(
        [&] {
            m_injector.FreeIdleSpares(false);
            return m_injector.SparesBound() == 0;
        },
        kWaitMs);
    EXPECT_EQ(m_injector.SparesBound(), 0u);
    EXPECT_EQ(BoundKeycode(XK_currency), 0);
}

// Both characters of "1a" are unshifted on the US map, so Shift has to go up around each press. It
// must be down again afterwards, since the viewer still holds it.
TEST_F(XInjectTest, HeldShiftIsLiftedForUnshiftedKeysymAndRestored) {
    const int shift = KeycodeOf(XK_Shift_L);
    m_injector.Key(XK_Shift_L, 0, true);
    Type("1a");
    EXPECT_TRUE(m_log->WaitForText("1a", kWaitMs)) << m_log->Text();
    EXPECT_TRUE(KeyDown(shift));
    m_injector.Key(XK_Shift_L, 0, false);
    EXPECT_FALSE(KeyDown(shift));
}

TEST_F(XInjectTest, CapsLockDoesNotChangeTypedCase) {
    XkbLockModifiers(m_control, XkbUseCoreKbd, LockMask, LockMask);
    // The lock is set over m_control while the injector uses its own connection, and X keeps no
    // order between two connections. The sync makes sure the server has applied the lock before
    // the first key.
    XSync(m_control, False);
    Type("aB");
    EXPECT_TRUE(m_log->WaitForText("aB", kWaitMs)) << m_log->Text();
}

// The injector may change modifiers to reach a level, but a Control the viewer holds must stay on,
// or Ctrl+C would arrive as a plain c.
TEST_F(XInjectTest, ViewerModifiersReachTheApplication) {
    m_injector.Key(XK_Control_L, 0, true);
    Type("c");
    m_injector.Key(XK_Control_L, 0, false);
    ASSERT_TRUE(m_log->WaitFor(
        [](const auto& events) {
            for (const XLoggedEvent& event : events) {
                if (event.kind == XLoggedEvent::KeyDown && event.keysym == XK_c) return true;
            }
            return false;
        },
        kWaitMs));
    for (const XLoggedEvent& event : m_log->Events()) {
        if (event.kind == XLoggedEvent::KeyDown && event.keysym == XK_c) {
            // The state field holds the modifiers in force when the event was generated, so a
            // later release of Control does not affect this check.
            EXPECT_TRUE(event.state & ControlMask);
        }
    }
}

// Buttons by desktop number: 1 primary, 2 secondary, 3 middle.
TEST_F(XInjectTest, PointerClicksArriveAtRootPosition) {
    const int height = DisplayHeight(m_control, DefaultScreen(m_control));
    struct Case {
        uint32_t down, up;
        unsigned logical;
    };
    // Each pair is the down flag and the up flag of one button, with the X button number expected
    // for it. 0x01 is the move flag and is sent with the press only.
    for (const Case c : {Case{0x02, 0x04, 1}, Case{0x08, 0x10, 3}, Case{0x20, 0x40, 2}}) {
        m_log->Clear();
        // Injected y counts from the bottom, logged y from the top: on the 480-row server, y = 480
        // - 50 = 430 must arrive as root y 50.
        m_injector.Pointer(0x01 | c.down, 100, height - 50);
        m_injector.Pointer(c.up, 100, height - 50);
        ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 2; }, kWaitMs));
        const auto events = m_log->Events();
        EXPECT_EQ(events[0].kind, XLoggedEvent::ButtonDown);
        EXPECT_EQ(events[0].button, c.logical);
        EXPECT_EQ(events[0].rootX, 100);
        EXPECT_EQ(events[0].rootY, 50);
        EXPECT_EQ(events[1].kind, XLoggedEvent::ButtonUp);
    }
}

// With the server's button mapping swapped, a press of physical button 1 would no longer arrive as
// logical 1. The injector has to pick the physical button that the mapping turns into the wanted
// one.
TEST_F(XInjectTest, PointerButtonsFollowSwappedMapping) {
    SwappedPointerButtons swapped(m_control);
    ASSERT_TRUE(swapped.Active());
    m_injector.Pointer(0x01 | 0x02, 10, 10);
    m_injector.Pointer(0x04, 10, 10);
    // Kept in a variable so that the mapping is restored before an assertion can end the test.
    const bool arrived = m_log->WaitFor([](const auto& events) { return events.size() >= 2; }, kWaitMs);
    swapped.Restore();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(m_log->Events()[0].button, 1u) << "the primary button stays the primary";
}

TEST_F(XInjectTest, TwoButtonTransitionsInOneEvent) {
    // One call carries two down flags, and each must become its own button event. The order of the
    // two is left open; only the totals are checked.
    m_injector.Pointer(0x01 | 0x02 | 0x08, 200, 200);
    m_injector.Pointer(0x04 | 0x10, 200, 200);
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 4; }, kWaitMs));
    int presses = 0, releases = 0;
    for (const XLoggedEvent& event : m_log->Events()) {
        presses += event.kind == XLoggedEvent::ButtonDown;
        releases += event.kind == XLoggedEvent::ButtonUp;
    }
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(releases, 2);
}

// Each wheel and extra-button transition is one X button event of the same number.
TEST_F(XInjectTest, WheelAndExtraButtonsAreTheirXButtons) {
    const uint32_t downFlags[] = {0x80, 0x200, 0x800, 0x2000, 0x8000};
    for (const uint32_t down : downFlags) {
        m_injector.Pointer(down, 100, 100);
        // The up flag is the bit just above its down flag: 0x80 is released by 0x100, 0x8000 by
        // 0x10000.
        m_injector.Pointer(down << 1, 100, 100);
    }
    ASSERT_TRUE(m_log->WaitFor([](const auto& events) { return events.size() >= 10; }, kWaitMs));
    const std::vector<XLoggedEvent> events = m_log->Events();
    ASSERT_EQ(events.size(), 10u);
    for (size_t index = 0; index < events.size(); ++index) {
        // Events come in press and release pairs starting at button 4. Index 5 gives 4 + 5 / 2 = 6
        // and is odd, so it is the release of button 6.
        EXPECT_EQ(events[index].button, 4 + index / 2) << index;
        EXPECT_EQ(events[index].kind, index % 2 ? XLoggedEvent::ButtonUp : XLoggedEvent::ButtonDown) << index;
    }
}

// Keys outside the virtual keys, typed by keysym through the eighth export:
// real keys where the map has them, spare keycodes otherwise.
TEST_F(XInjectTest, KeysymExportTypesAnyNamedKeysym) {
    // The export works through the library's own injector, which connects to $DISPLAY, and not
    // through m_injector.
    setenv("DISPLAY", Server().Name().c_str(), 1);
    const std::vector<KeySym> keysyms = {XK_Super_L, XK_Menu,      XK_Print,       XK_KP_7,
                                         XK_Shift_R, XK_EuroSign,  XK_Cyrillic_zhe, XK_dead_acute,
                                         0x0100263A /* U+263A */};
    for (const KeySym keysym : keysyms) {
        // The last argument is 0 for a press and 1 for a release, the reverse of the press flag of
        // XInjector::Key.
        EXPECT_EQ(QX_keysym_event(0, static_cast<uint32_t>(keysym), 0), 1u) << keysym;
        EXPECT_EQ(QX_keysym_event(0, static_cast<uint32_t>(keysym), 1), 1u) << keysym;
    }
    EXPECT_TRUE(m_log->WaitFor(
        [&](const std::vector<XLoggedEvent>& events) {
            // Waiting for the releases, not the presses, lets each stroke finish before the list
            // of pressed keysyms is compared in order.
            size_t releases = 0;
            for (const XLoggedEvent& event : events) releases += event.kind == XLoggedEvent::KeyUp;
            return releases >= keysyms.size();
        },
        kWaitMs));
    EXPECT_EQ(m_log->PressedKeysyms(), keysyms);
    // A number that names no keysym cannot be typed at all.
    EXPECT_EQ(QX_keysym_event(0, 0x0000ABCD, 0), 0u);
    EXPECT_EQ(QX_keysym_event(0, 0x0000ABCD, 1), 1u);
    EXPECT_EQ(BoundKeycode(0x0000ABCD), 0);
}

// The exports as quirn calls them: virtual keys and characters.
TEST_F(XInjectTest, ExportsInjectVirtualKeysAndCharacters) {
    setenv("DISPLAY", Server().Name().c_str(), 1);
    struct Stroke {
        uint32_t virtualKey, character;
    };
    // A stroke carries either a virtual key or a character, with 0 in the other place. The
    // thirteen strokes must give twelve presses, because the last one has no keysym.
    const Stroke strokes[] = {{0, 'x'}, {0x1E, 0}, {0x05, 0}, {0x06, 0}, {0x0F, 0}, {0x16, 0}, {0x14, 0},
                              {0x11, 0}, {0x1A, 0}, {0x1B, 0}, {0x20, 0}, {0x2B, 0}, {0x2C, 0}};
    for (const Stroke& stroke : strokes) {
        QX_keyb_event(0, stroke.virtualKey, stroke.character, 0);
        QX_keyb_event(0, stroke.virtualKey, stroke.character, 1);
    }
    const std::vector<KeySym> expected = {XK_x,      XK_Return, XK_BackSpace, XK_Tab,   XK_Escape, XK_Up,
                                          XK_Home,   XK_Prior,  XK_Insert,    XK_Delete, XK_F1,    XK_F12};
    EXPECT_TRUE(m_log->WaitFor(
        [&](const std::vector<XLoggedEvent>& events) {
            size_t presses = 0;
            for (const XLoggedEvent& event : events) presses += event.kind == XLoggedEvent::KeyDown;
            return presses >= expected.size();
        },
        kWaitMs));
    EXPECT_EQ(m_log->PressedKeysyms(), expected) << "VK_F13 (0x2C) is dropped";
}

}  // namespace
}  // namespace quirnhk

namespace quirnhk {
namespace {

// The built library, loaded by name and bound by symbol as quirn does it.
TEST_F(XInjectTest, BuiltLibraryInjectsThroughItsExports) {
    const char* folder = getenv("QUIRN_BIN_DIR");
    if (!folder) GTEST_SKIP() << "QUIRN_BIN_DIR is not set";
    setenv("DISPLAY", Server().Name().c_str(), 1);
    // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not in
    // the middle of a test. RTLD_LOCAL keeps its exports from serving symbol lookups of libraries
    // loaded later.
    void* library = dlopen((std::string(folder) + "/libquirnhk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto keyboard = reinterpret_cast<QX_keyb_eventFn>(dlsym(library, "QX_keyb_event"));
    auto mouse = reinterpret_cast<QX_mouse_eventFn>(dlsym(library, "QX_mouse_event"));
    ASSERT_NE(keyboard, nullptr);
    ASSERT_NE(mouse, nullptr);
    for (const char c : std::string("Hi!")) {
        keyboard(0, 0, static_cast<unsigned char>(c), 0);
        keyboard(0, 0, static_cast<unsigned char>(c), 1);
    }
    EXPECT_TRUE(m_log->WaitForText("Hi!", kWaitMs)) << m_log->Text();
    const int height = DisplayHeight(m_control, DefaultScreen(m_control));
    mouse(0, 0x01 | 0x20, 123, height - 45);
    mouse(0, 0x40, 123, height - 45);
    EXPECT_TRUE(m_log->WaitFor(
        [](const std::vector<XLoggedEvent>& events) {
            for (const XLoggedEvent& event : events) {
                // The first press alone decides the result: button 2 for flag 0x20, at the row the
                // bottom-up y converts to.
                if (event.kind == XLoggedEvent::ButtonDown) {
                    return event.button == 2 && event.rootX == 123 && event.rootY == 45;
                }
            }
            return false;
        },
        kWaitMs));
}

}  // namespace
}  // namespace quirnhk
