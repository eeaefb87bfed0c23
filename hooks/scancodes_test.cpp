#include "hooks/scancodes.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace quirnhk {
namespace {

TEST(ScanCodes, NameTheKeyInTheirPlace) {
    struct Case {
        uint32_t scanCode;
        unsigned keycode;  // X keycode, 0 for none
    };
    const Case cases[] = {
        {0x01, 9},    // Escape
        {0x10, 24},   // Q, the first letter row
        {0x15, 29},   // Y on a US, Z on a German keyboard
        {0x2C, 52},   // Z on a US, Y on a German keyboard
        {0x39, 65},   // space
        {0x56, 94},   // the key between left Shift and Z
        {0x58, 96},   // F12
        {0x54, 107},  // SysRq shares Print's key
        {0x73, 97},   // Ro
        {0x9C, 104},  // keypad Enter: 0xE0 0x1C
        {0x9D, 105},  // right Ctrl
        {0xB8, 108},  // right Alt
        {0xC8, 111},  // Up
        {0xD3, 119},  // Delete
        {0xDB, 133},  // left logo key
        {0xC6, 127},  // Pause
        {0x00, 0},    // unknown: the keysym serves
        {0x55, 0},    // no key
        {0x80, 0},    // a bare prefix
        {0xFF, 0},
        {0x100, 0},   // beyond one byte
        {0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(XKeycodeOfScanCode(c.scanCode), c.keycode) << std::hex << c.scanCode;
}

TEST(ScanCodes, LockStateIsReadFromTheViewersKeysym) {
    struct Case {
        LockWish (*read)(uint32_t, uint32_t, bool);
        uint32_t first, second;
        bool shift;
        LockWish wish;
    };
    const auto caps = [](uint32_t sent, uint32_t own, bool shift) { return CapsLockOfKey(sent, own, shift); };
    const auto num = [](uint32_t code, uint32_t sent, bool shift) { return NumLockOfKey(code, sent, shift); };
    const Case cases[] = {
        {caps, XK_a, XK_a, false, LockWish::Off},
        {caps, XK_A, XK_a, false, LockWish::On},
        {caps, XK_A, XK_a, true, LockWish::Off},         // Shift gives the capital
        {caps, XK_a, XK_a, true, LockWish::On},          // Shift and Caps Lock cancel out
        {caps, XK_Odiaeresis, XK_semicolon, false, LockWish::Unknown},  // not a letter on the desktop
        {caps, XK_bracketleft, XK_udiaeresis, false, LockWish::Unknown},  // nor at the viewer
        {caps, XK_Y, XK_z, false, LockWish::On},          // another letter, the same case
        {num, 0x4F, XK_KP_1, false, LockWish::On},
        {num, 0x53, XK_KP_Decimal, false, LockWish::On},
        {num, 0x4F, XK_KP_End, false, LockWish::Off},
        {num, 0x4F, XK_KP_End, true, LockWish::Unknown},  // Shift swaps the two
        {num, 0xCF, XK_End, false, LockWish::Unknown},    // the cursor block's End
        {num, 0x4E, XK_KP_Add, false, LockWish::Unknown},  // the same with or without
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.read(c.first, c.second, c.shift), c.wish)
            << std::hex << c.first << " " << c.second << " " << c.shift;
    }
}

}  // namespace
}  // namespace quirnhk
