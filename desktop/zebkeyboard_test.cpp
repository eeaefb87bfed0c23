#include <gtest/gtest.h>

#include "desktop/zebkeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <vector>

#include "platform/zeblog.h"
#include "platform/keystate.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfb.h"

namespace {

// One recorded injection, without the first argument. A character comes with virtualKey 0 and a
// table key with character 0; flags is 0 for a press and 1 for a release.
struct Injected {
    uint32_t virtualKey, character, flags;
    bool operator==(const Injected&) const = default;
};

struct InjectedKeysym {
    uint32_t keysym, flags;
    bool operator==(const InjectedKeysym&) const = default;
};

std::vector<Injected> injected;
std::vector<InjectedKeysym> injectedKeysyms;
bool ctrlDown = false;
bool altDown = false;
// Stands for a display that has no name for this keysym.
constexpr uint32_t kUnknownToDisplay = 0xABCD;

void RecordInjection(uint32_t, uint32_t virtualKey, uint32_t character, uint32_t flags) {
    injected.push_back({virtualKey, character, flags});
}

// Returning false plays a display that refuses the keysym. Nothing is recorded then, so a refusal
// cannot be mistaken for an injection.
bool RecordKeysym(uint32_t, uint32_t keysym, uint32_t flags) {
    if (keysym == kUnknownToDisplay) return false;
    injectedKeysyms.push_back({keysym, flags});
    return true;
}

// Answers from the two flags instead of a real keyboard; a key other than Ctrl or Alt reads as up.
bool FakeKeyDown(uint8_t virtualKey) {
    return (virtualKey == pm::VK_CTRL && ctrlDown) || (virtualKey == pm::VK_ALT && altDown);
}

class KeyMapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        injected.clear();
        injectedKeysyms.clear();
        ctrlDown = altDown = false;
    }
    const zebKeyMapper m_mapper{RecordInjection, FakeKeyDown, RecordKeysym};
};

TEST_F(KeyMapperTest, Latin1KeysymsAreInjectedAsCharacters) {
    // In Latin-1 the keysym equals the character code, so the same number is expected back in the
    // character field.
    for (const uint32_t keysym : {0x20u, 0x61u, 0x7Eu, 0xA4u, 0xE4u, 0xFFu}) {
        injected.clear();
        m_mapper.KeyEvent(0, keysym, true);
        m_mapper.KeyEvent(0, keysym, false);
        EXPECT_EQ(injected, (std::vector<Injected>{{0, keysym, 0}, {0, keysym, 1}})) << keysym;
    }
}

TEST_F(KeyMapperTest, TableKeysymsBecomeVirtualKeys) {
    struct Case {
        uint32_t keysym, virtualKey, extended;
    };
    const Case cases[] = {{XK_BackSpace, 0x05, 0}, {XK_Return, 0x1E, 0}, {XK_Delete, 0x1B, 1},
                          {XK_Up, 0x16, 1},        {XK_F1, 0x20, 0},     {XK_F12, 0x2B, 0},
                          {XK_Control_L, 0x0A, 0}, {XK_Shift_L, 0x09, 0}, {XK_Alt_L, 0x0B, 0}};
    for (const Case& c : cases) {
        injected.clear();
        m_mapper.KeyEvent(0, c.keysym, true);
        EXPECT_EQ(injected, (std::vector<Injected>{{c.virtualKey, 0, 0}})) << std::hex << c.keysym;
        EXPECT_TRUE(injectedKeysyms.empty());
        uint8_t virtualKey = 0, extended = 0;
        // The recorded injection does not show the extended value (Up has 1 but is injected with
        // flags 0), so Lookup is asked for it.
        ASSERT_TRUE(m_mapper.Lookup(c.keysym, virtualKey, extended));
        EXPECT_EQ(extended, c.extended) << std::hex << c.keysym;
    }
    const std::string log = CaptureLog(9, [&] { m_mapper.KeyEvent(0, XK_Up, true); });
    EXPECT_NE(log.find("keyboard key: keysym 65362(0xff52) vkCode 0x16 ext 1 down 1\n"), std::string::npos) << log;
}

// The keypad and the right-hand modifiers are table keys whose virtual key
// would make them other keys; the table's keys without an injectable virtual
// key, and everything outside the table, go to the display as keysyms.
TEST_F(KeyMapperTest, KeysTheVirtualKeysCannotCarryGoAsKeysyms) {
    const uint32_t keysyms[] = {XK_KP_Enter, XK_KP_Up,  XK_KP_F4,          XK_KP_0,      XK_KP_Add,
                                XK_Shift_R,  XK_Control_R, XK_F13,         XK_Kanji,     XK_Alt_R,
                                XK_Super_L,  XK_Meta_L, XK_ISO_Level3_Shift, XK_EuroSign, XK_Cyrillic_zhe,
                                XK_dead_acute, XK_Caps_Lock, 0x0100263A};
    for (const uint32_t keysym : keysyms) {
        injectedKeysyms.clear();
        m_mapper.KeyEvent(0, keysym, true);
        m_mapper.KeyEvent(0, keysym, false);
        EXPECT_EQ(injectedKeysyms, (std::vector<InjectedKeysym>{{keysym, 0}, {keysym, 1}})) << std::hex << keysym;
    }
    // The loop clears only injectedKeysyms, so this one check covers all its keysyms.
    EXPECT_TRUE(injected.empty());
    // A Unicode keysym of a Latin-1 character is that character.
    m_mapper.KeyEvent(0, 0x010000E9, true);
    // Unicode keysyms are 0x01000000 plus the code point, which leaves 0xE9 here; 0x0100263A above
    // lies beyond Latin-1 and stays a keysym.
    EXPECT_EQ(injected, (std::vector<Injected>{{0, 0xE9, 0}}));
}

TEST_F(KeyMapperTest, KeysymUnknownToTheDisplayIsReportedOnce) {
    std::string log = CaptureLog(9, [&] {
        for (int stroke = 0; stroke < 3; ++stroke) {
            m_mapper.KeyEvent(0, kUnknownToDisplay, true);
            m_mapper.KeyEvent(0, kUnknownToDisplay, false);
        }
    });
    // The log has the keysym in decimal: 0xABCD is 43981.
    const std::string line = "ignoring unknown keysym " + std::to_string(kUnknownToDisplay) + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last match coincide only for a single line. They would also agree if there
    // were none, which the check before rules out.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once: " << log;
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(injectedKeysyms.empty());

    // m_mapper has already reported this keysym, so its silence would prove nothing about the log
    // level.
    const zebKeyMapper fresh{RecordInjection, FakeKeyDown, RecordKeysym};
    log = CaptureLog(9, [&] {
        theLog.SetLevel(7);
        fresh.KeyEvent(0, kUnknownToDisplay, true);
    });
    EXPECT_EQ(log.find("ignoring unknown keysym"), std::string::npos) << "logged at level 8";
}

TEST_F(KeyMapperTest, CtrlAltDelPressStaysLocal) {
    ctrlDown = altDown = true;
    const std::string log = CaptureLog(9, [&] {
        m_mapper.KeyEvent(0, XK_Delete, true);
        m_mapper.KeyEvent(0, XK_KP_Delete, true);
        m_mapper.KeyEvent(0, XK_Delete, false);
    });
    EXPECT_NE(log.find("Ctrl-Alt-Del pressed\n"), std::string::npos);
    EXPECT_EQ(injected, (std::vector<Injected>{{0x1B, 0, 1}})) << "only the release goes through";
    // Keypad keys take the keysym path, so a KP_Delete press let through would show up here and
    // not in injected.
    EXPECT_TRUE(injectedKeysyms.empty()) << "KP_Delete is held back as well";

    injected.clear();
    altDown = false;
    m_mapper.KeyEvent(0, XK_Delete, true);
    EXPECT_EQ(injected, (std::vector<Injected>{{0x1B, 0, 0}})) << "Ctrl alone does not hold it back";
}

struct InjectedScanCode {
    uint32_t scanCode, keysym, flags;
    bool operator==(const InjectedScanCode&) const = default;
};
std::vector<InjectedScanCode> injectedScanCodes;

bool RecordScanCode(uint32_t, uint32_t scanCode, uint32_t keysym, uint32_t flags) {
    injectedScanCodes.push_back({scanCode, keysym, flags});
    return true;
}

// Keys by place go to the injection as they came, except a Delete pressed
// with Ctrl and Alt, which stays with the local user.
TEST_F(KeyMapperTest, ScanCodesGoToTheInjectionButCtrlAltDelStaysLocal) {
    injectedScanCodes.clear();
    const zebKeyMapper mapper{RecordInjection, FakeKeyDown, RecordKeysym, RecordScanCode};
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0x1E, 'q', true));
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0x1E, 'q', false));
    EXPECT_FALSE(mapper.ScanCodeEvent(0, 0, 'q', true)) << "no scan code: the keysym's way";
    EXPECT_FALSE(m_mapper.ScanCodeEvent(0, 0x1E, 'q', true)) << "no injection by place";
    ctrlDown = altDown = true;
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0xD3, XK_Delete, true));
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0x53, XK_KP_Decimal, true));
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0xD3, XK_Delete, false));
    altDown = false;
    EXPECT_TRUE(mapper.ScanCodeEvent(0, 0xD3, XK_Delete, true));
    EXPECT_EQ(injectedScanCodes, (std::vector<InjectedScanCode>{
                                     {0x1E, 'q', 0}, {0x1E, 'q', 1}, {0xD3, XK_Delete, 1}, {0xD3, XK_Delete, 0}}));
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(injectedKeysyms.empty());
}

// The process-wide operations against a real X server.
class KeyboardStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(320, 240, 24));
        // The functions under test take no display argument, so the environment has to point them
        // at this server.
        setenv("DISPLAY", m_x.Name().c_str(), 1);
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the display may never have been opened.
        if (m_display) XCloseDisplay(m_display);
        unsetenv("DISPLAY");
    }
    void Press(KeySym keysym, bool down) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), down, CurrentTime);
        // Waits until the server has handled the key, so that a read over another connection
        // already sees it.
        XSync(m_display, False);
    }
    bool Down(KeySym keysym) {
        char keys[32];
        XQueryKeymap(m_display, keys);
        const int keycode = XKeysymToKeycode(m_display, keysym);
        // The keymap holds one bit per keycode: keycode 37 is bit 5 of byte 4.
        return (keys[keycode / 8] >> (keycode % 8)) & 1;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
};

TEST_F(KeyboardStateTest, ModifiersReadAndReleased) {
    Press(XK_Control_L, true);
    Press(XK_Alt_L, true);
    Press(XK_Shift_R, true);
    Press(XK_ISO_Level3_Shift, true);
    Press(XK_a, true);
    EXPECT_TRUE(pm::WinGetKeyState(pm::VK_CTRL) & 0x8000);
    EXPECT_TRUE(pm::WinGetKeyState(pm::VK_ALT) & 0x8000);
    // The right-hand Shift was pressed, so either side must count for VK_SHIFT.
    EXPECT_TRUE(pm::WinGetKeyState(pm::VK_SHIFT) & 0x8000);

    ReleaseModifiers();
    EXPECT_FALSE(Down(XK_Control_L));
    EXPECT_FALSE(Down(XK_Alt_L));
    EXPECT_FALSE(Down(XK_Shift_R));
    EXPECT_FALSE(Down(XK_ISO_Level3_Shift)) << "AltGr as well";
    EXPECT_TRUE(Down(XK_a)) << "only the modifiers are let go";
    EXPECT_EQ(pm::WinGetKeyState(pm::VK_CTRL), 0);
    // ReleaseModifiers leaves this key down, so the test lets it go itself.
    Press(XK_a, false);
}

}  // namespace
