/*
 * Checks composed records and both key tables against values written out by hand or rebuilt from a
 * separate list. The record tests make a new KeyState for every event, since composing for a
 * text-mode program writes scan codes back into it. The table tests also check entries that must
 * stay zero, so a stray assignment fails as well as a wrong one.
 */
#include "hooks/keytables.h"

#include <gtest/gtest.h>

#include <string>

namespace quirnhk {
namespace {

TEST(KeyboardRecord, CharacterInDesktopApplication) {
    KeyState state = MakeKeyState(0, 'a', 0);
    const KeyboardRecord record = ComposeKeyboardRecord(state, {}, true);
    EXPECT_EQ(record.param1, 0x1E010005u);
    EXPECT_EQ(record.param2, 0x61u);
    EXPECT_EQ(record.packet[1], 0x1E);
    EXPECT_EQ(record.packet[2], 0x61);
    EXPECT_EQ(record.packet[12], 0);
}

// A release shows in three places: KC_KEYUP turns the flags from 0x05 into 0x45, bit 7 turns
// packet byte 1 from 0x1E into 0x9E, and packet byte 12 becomes 0x40.
TEST(KeyboardRecord, ReleasedCharacterCarriesKeyUp) {
    KeyState state = MakeKeyState(0, 'a', 1);
    const KeyboardRecord record = ComposeKeyboardRecord(state, {}, true);
    EXPECT_EQ(record.param1, 0x1E010045u);
    EXPECT_EQ(record.packet[1], 0x9E);
    EXPECT_EQ(record.packet[12], 0x40);
}

TEST(KeyboardRecord, CtrlInTextModeGivesControlCharacter) {
    KeyState state = MakeKeyState(0, 'a', 0);
    const KeyboardRecord record = ComposeKeyboardRecord(state, ModifierState{true, false, false}, false);
    // The mask drops the scan code 0x1E, which text mode puts in the second byte.
    EXPECT_EQ(record.param2 & 0xFF, 0x01u);
    EXPECT_EQ(record.param1, 0x1E010014u);  // KC_CTRL | KC_SCANCODE, scan 0x1E
    // The upper-case letter goes through the other range of the conversion and must reach the same
    // 0x01.
    KeyState upper = MakeKeyState(0, 'A', 1);
    const KeyboardRecord released = ComposeKeyboardRecord(upper, ModifierState{true, false, false}, false);
    EXPECT_EQ(released.param2, (0x1Eu << 8) | 0x01u | (0x40u << 16));
}

// With virtual key 0 no table row can refill the cleared character, so KC_CHAR is missing and
// param2, which holds only the character here, is 0.
TEST(KeyboardRecord, AltClearsTheCharacter) {
    KeyState state = MakeKeyState(0, 'x', 0);
    const KeyboardRecord record = ComposeKeyboardRecord(state, ModifierState{false, true, false}, true);
    EXPECT_EQ(record.flags, KC_ALT | KC_SCANCODE);
    EXPECT_EQ(record.param2, 0u);
}

// The last case presses Ctrl and Shift together: the BIOS code must be Shift's 0x48, as that group
// is taken last, though both modifier flags remain.
TEST(KeyboardRecord, VirtualKeyTakesTheModifierGroup) {
    struct Case {
        ModifierState modifiers;
        uint8_t extendedScan;
        uint16_t flags;
    };
    // VK_UP: scan 0x61; BIOS codes 48 normal, 8D Ctrl, 98 Alt, 48 Shift.
    const Case cases[] = {
        {{}, 0x48, KC_VIRTUALKEY | KC_SCANCODE},
        {{true, false, false}, 0x8D, KC_CTRL | KC_VIRTUALKEY | KC_SCANCODE},
        {{false, true, false}, 0x98, KC_ALT | KC_VIRTUALKEY | KC_SCANCODE},
        {{true, false, true}, 0x48, KC_CTRL | KC_SHIFT | KC_VIRTUALKEY | KC_SCANCODE},
    };
    for (const Case& c : cases) {
        KeyState state = MakeKeyState(0x16, 0, 0);
        const KeyboardRecord record = ComposeKeyboardRecord(state, c.modifiers, true);
        EXPECT_EQ(record.flags, c.flags) << int(c.extendedScan);
        EXPECT_EQ(record.param1, c.flags | 0x10000u | (0x61u << 24));
        // Virtual key, BIOS code and an empty character byte: Ctrl+Up gives 0x168D00.
        EXPECT_EQ(record.param2, (0x16u << 16) | (uint32_t(c.extendedScan) << 8));
    }
}

// No character is given, so both scan codes start at 0 and the values checked here can only have
// been written back by composing.
TEST(KeyboardRecord, NavigationKeyPacketUsesSecondScanInTextMode) {
    KeyState state = MakeKeyState(0x14, 0, 0);  // VK_HOME
    const KeyboardRecord record = ComposeKeyboardRecord(state, {}, false);
    EXPECT_EQ(state.scan, 0x60);
    EXPECT_EQ(state.secondScan, 0x47);
    EXPECT_EQ(record.packet[1], 0x47);
    EXPECT_EQ(record.param2, 0x4700u);
}

TEST(KeyTable, FunctionKeysFollowTheirFormula) {
    for (int n = 0; n < 10; ++n) {
        // Row 0x20 is F1, and the group indexes 0 to 3 are normal, Ctrl, Alt and Shift.
        const KeyTableRow& row = KeyTable()[0x20 + n];
        for (const KeyGroup& group : row) EXPECT_EQ(group.scan, 0x3B + n) << "F" << n + 1;
        EXPECT_EQ(row[0].extendedScan, 0x3B + n);
        EXPECT_EQ(row[1].extendedScan, 0x5E + n);
        EXPECT_EQ(row[2].extendedScan, 0x68 + n);
        EXPECT_EQ(row[3].extendedScan, 0x54 + n);
    }
    EXPECT_EQ(KeyTable()[43][2].extendedScan, 0x8C);  // Alt+F12
    // These are all the rows the table leaves unassigned; a new key placed in one of them must be
    // taken off this list.
    for (int empty : {0, 1, 2, 3, 4, 7, 12, 13, 25, 31}) {
        for (const KeyGroup& group : KeyTable()[empty]) EXPECT_EQ(group.scan, 0) << empty;
    }
    EXPECT_EQ(KeyTable()[VK_BACKSPACE][1].otherCharacter, 0x7F);
}

TEST(CharacterScanTable, MatchesUsLayout) {
    // Each row lists the characters of one key, unshifted and shifted.
    const struct {
        const char* characters;
        uint8_t scan;
    } keys[] = {{"1!", 0x02}, {"2@", 0x03}, {"3#", 0x04}, {"4$", 0x05}, {"5%", 0x06}, {"6^", 0x07},
                {"7&", 0x08}, {"8*", 0x09}, {"9(", 0x0A}, {"0)", 0x0B}, {"-_", 0x0C}, {"=+", 0x0D},
                {"qQ", 0x10}, {"pP", 0x19}, {"[{", 0x1A}, {"]}", 0x1B}, {"aA", 0x1E}, {"lL", 0x26},
                {";:", 0x27}, {"'\"", 0x28}, {"`~", 0x29}, {"\\|", 0x2B}, {"zZ", 0x2C}, {"mM", 0x32},
                {",<", 0x33}, {".>", 0x34}, {"/?", 0x35}, {" ", 0x39}};
    // Starts at zero so that the final loop over all 256 values also catches a scan code given to
    // a character no key produces.
    std::array<uint8_t, 256> expected{};
    for (const auto& key : keys) {
        for (const char* c = key.characters; *c; ++c) expected[static_cast<unsigned char>(*c)] = key.scan;
    }
    // The list above has only some of the letters; this covers all 26. The codes jump where a
    // keyboard row ends, from 0x19 to 0x1E after 'p' and from 0x26 to 0x2C after 'l'.
    const std::string letters = "qwertyuiopasdfghjklzxcvbnm";
    const uint8_t letterScans[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1E, 0x1F, 0x20,
                                   0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32};
    for (size_t i = 0; i < letters.size(); ++i) {
        expected[static_cast<unsigned char>(letters[i])] = letterScans[i];
        // In ASCII a capital lies 32 below its small letter: 'q' is 0x71 and 'Q' is 0x51.
        expected[static_cast<unsigned char>(letters[i] - 32)] = letterScans[i];
    }
    for (int character = 0; character < 256; ++character) {
        EXPECT_EQ(CharacterScanTable()[character], expected[character]) << "character 0x" << std::hex << character;
    }
}

}  // namespace
}  // namespace quirnhk
