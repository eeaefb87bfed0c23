/*
 * Builds two lookup tables at compile time and uses them to turn an injected key into a keyboard
 * record. MakeKeyState looks up the scan code of a character and stores it in the state.
 * ComposeKeyboardRecord starts from that state, lets the virtual key's table row replace it group
 * by group for each pressed modifier, and then packs flags, scan codes and characters differently
 * for desktop and text-mode programs. FillPacket comes last because it reads the scan codes from
 * the state, which the text-mode path has just rewritten. Only that state is changed; the tables
 * are constant.
 */
#include "hooks/keytables.h"

namespace quirnhk {
namespace {

constexpr KeyTableRow Uniform(uint8_t scan, uint8_t extended, uint8_t character, uint8_t other) {
    const KeyGroup group{scan, extended, character, other};
    return {group, group, group, group};
}

// Navigation keys: the desktop scan code is the same in every group, the
// BIOS code differs per modifier, no characters.
constexpr KeyTableRow Navigation(uint8_t scan, uint8_t normal, uint8_t ctrl, uint8_t alt) {
    // The four groups must stand in the order of the Modifier enum, which is how
    // ComposeKeyboardRecord indexes them. Shift repeats the normal BIOS code.
    return {KeyGroup{scan, normal, 0, 0}, KeyGroup{scan, ctrl, 0, 0}, KeyGroup{scan, alt, 0, 0},
            KeyGroup{scan, normal, 0, 0}};
}

// Takes n from 0 for F1 to 9 for F10. For F1 the BIOS codes are 0x3B, 0x5E with Ctrl, 0x68 with
// Alt and 0x54 with Shift.
constexpr KeyTableRow FunctionKey(uint8_t n) {
    const auto scan = static_cast<uint8_t>(0x3B + n);
    return {KeyGroup{scan, scan, 0, 0}, KeyGroup{scan, static_cast<uint8_t>(0x5E + n), 0, 0},
            KeyGroup{scan, static_cast<uint8_t>(0x68 + n), 0, 0}, KeyGroup{scan, static_cast<uint8_t>(0x54 + n), 0, 0}};
}

constexpr std::array<KeyTableRow, kVirtualKeyCount> BuildKeyTable() {
    // The index is the virtual key. Rows not assigned below stay all zero, so such a key composes
    // with scan 0 and without KC_SCANCODE.
    std::array<KeyTableRow, kVirtualKeyCount> table{};
    table[5] = {KeyGroup{0x0E, 0x0E, 0x08, 0x08}, KeyGroup{0x0E, 0x0E, 0x08, 0x7F}, KeyGroup{0x0E, 0x0E, 0x08, 0x08},
                KeyGroup{0x0E, 0x0E, 0x08, 0x08}};  // VK_BACKSPACE
    table[6] = {KeyGroup{0x0F, 0x0F, 0x09, 0x09}, KeyGroup{0x0F, 0x94, 0x09, 0x00}, KeyGroup{0x0F, 0x0F, 0x00, 0x00},
                KeyGroup{0x0F, 0x0F, 0x09, 0x00}};  // VK_TAB
    const KeyTableRow enter = {KeyGroup{0x1C, 0x1C, 0x0D, 0x0D}, KeyGroup{0x1C, 0x1C, 0x0D, 0x0A},
                               KeyGroup{0x1C, 0x1C, 0x00, 0x00}, KeyGroup{0x1C, 0x1C, 0x0D, 0x0D}};
    table[8] = enter;                           // VK_NEWLINE
    table[9] = Uniform(0x2A, 0, 0, 0);          // VK_SHIFT
    table[10] = Uniform(0x1D, 0, 0, 0);         // VK_CTRL
    table[11] = Uniform(0x38, 0, 0, 0);         // VK_ALT
    table[14] = Uniform(0x3A, 0, 0, 0);         // VK_CAPSLOCK
    table[15] = {KeyGroup{0x01, 0x01, 0x1B, 0x1B}, KeyGroup{0x01, 0x01, 0x00, 0x00}, KeyGroup{0x01, 0x01, 0x00, 0x00},
                 KeyGroup{0x01, 0x01, 0x1B, 0x1B}};  // VK_ESC
    table[16] = Uniform(0x39, 0x39, 0x20, 0x20);     // VK_SPACE
    table[17] = Navigation(0x62, 0x49, 0x84, 0x99);  // VK_PAGEUP
    table[18] = Navigation(0x67, 0x51, 0x76, 0xA1);  // VK_PAGEDOWN
    table[19] = Navigation(0x65, 0x4F, 0x75, 0x9F);  // VK_END
    table[20] = Navigation(0x60, 0x47, 0x77, 0x97);  // VK_HOME
    table[21] = Navigation(0x63, 0x4B, 0x73, 0x9B);  // VK_LEFT
    table[22] = Navigation(0x61, 0x48, 0x8D, 0x98);  // VK_UP
    table[23] = Navigation(0x64, 0x4D, 0x74, 0x9D);  // VK_RIGHT
    table[24] = Navigation(0x66, 0x50, 0x91, 0xA0);  // VK_DOWN
    table[26] = Navigation(0x68, 0x52, 0x92, 0xA2);  // VK_INSERT
    table[27] = Navigation(0x69, 0x53, 0x93, 0xA3);  // VK_DELETE
    table[28] = Uniform(0x46, 0, 0, 0);              // VK_SCRLLOCK
    table[29] = Uniform(0x45, 0, 0, 0);              // VK_NUMLOCK
    table[30] = enter;                               // VK_ENTER
    for (uint8_t n = 0; n < 10; ++n) table[32 + n] = FunctionKey(n);  // VK_F1 to VK_F10
    // The F1 to F10 formula cannot be carried on here: n = 10 would give scan 0x45, which row 29
    // already uses.
    table[42] = {KeyGroup{0x57, 0x85, 0, 0}, KeyGroup{0x57, 0x89, 0, 0}, KeyGroup{0x57, 0x8B, 0, 0},
                 KeyGroup{0x57, 0x87, 0, 0}};  // VK_F11
    table[43] = {KeyGroup{0x58, 0x86, 0, 0}, KeyGroup{0x58, 0x8A, 0, 0}, KeyGroup{0x58, 0x8C, 0, 0},
                 KeyGroup{0x58, 0x88, 0, 0}};  // VK_F12
    return table;
}

// Gives consecutive scan codes to the characters of a string: in the run from 0x10, 'e' has index
// 2 and gets 0x12. The cast keeps the table index from being negative, and a run must stay under
// 256 characters or the 8-bit index would wrap before the terminator.
constexpr void SetRun(std::array<uint8_t, 256>& table, const char* characters, uint8_t firstScan) {
    for (uint8_t index = 0; characters[index] != 0; ++index) {
        table[static_cast<unsigned char>(characters[index])] = static_cast<uint8_t>(firstScan + index);
    }
}

// US layout, set 1: both characters of a key share its scan code.
constexpr std::array<uint8_t, 256> BuildCharacterScanTable() {
    std::array<uint8_t, 256> table{};
    table[' '] = 0x39;
    SetRun(table, "1234567890-=", 0x02);
    SetRun(table, "!@#$%^&*()_+", 0x02);
    SetRun(table, "qwertyuiop[]", 0x10);
    SetRun(table, "QWERTYUIOP{}", 0x10);
    SetRun(table, "asdfghjkl;'`", 0x1E);
    SetRun(table, "ASDFGHJKL:\"~", 0x1E);
    // Set apart from the runs because 0x2A, between the backquote's 0x29 and this 0x2B, is the
    // Shift key.
    table['\\'] = 0x2B;
    table['|'] = 0x2B;
    SetRun(table, "zxcvbnm,./", 0x2C);
    SetRun(table, "ZXCVBNM<>?", 0x2C);
    return table;
}

constexpr std::array<KeyTableRow, kVirtualKeyCount> keyTable = BuildKeyTable();
constexpr std::array<uint8_t, 256> characterScanTable = BuildCharacterScanTable();

// The start values of a composition, then replaced group by group.
struct Composition {
    uint8_t scan;
    uint8_t extendedScan;
    uint8_t character;
    uint8_t otherCharacter;

    // Replaces all four bytes at once, so nothing of an earlier group survives and the last group
    // taken decides.
    void Take(const KeyGroup& group) {
        scan = group.scan;
        extendedScan = group.extendedScan;
        character = group.character;
        otherCharacter = group.otherCharacter;
    }
};

// Both letter cases give the same result: 'a' (0x61) and 'A' (0x41) become 0x01. Other values pass
// unchanged, among them the 0x7F that the Ctrl group of backspace already holds.
uint8_t ControlCharacter(uint8_t character) {
    if (character >= 0x60 && character <= 0x7E) return static_cast<uint8_t>(character - 0x60);
    if (character >= 0x40 && character <= 0x5F) return static_cast<uint8_t>(character - 0x40);
    return character;
}

void FillPacket(KeyboardRecord& record, const KeyState& state, bool released) {
    // Desktop scan codes 0x60 to 0x69 belong to the navigation rows; for them the packet carries
    // the BIOS code. Home in text mode has scan 0x60 and second scan 0x47, so byte 1 is 0x47, or
    // 0xC7 when released.
    const bool navigation = state.scan >= 0x60 && state.scan <= 0x69;
    record.packet[0] = 0;
    record.packet[1] = static_cast<uint8_t>((navigation ? state.secondScan : state.scan) | (released ? 0x80 : 0));
    record.packet[2] = static_cast<uint8_t>(state.character);
    record.packet[3] = static_cast<uint8_t>(state.secondScan);
    record.packet[12] = released ? 0x40 : 0;
    record.packet[13] = 0;
}

}  // namespace

const std::array<KeyTableRow, kVirtualKeyCount>& KeyTable() { return keyTable; }
const std::array<uint8_t, 256>& CharacterScanTable() { return characterScanTable; }

KeyState MakeKeyState(uint8_t virtualKey, uint8_t character, uint32_t flags) {
    // Stays 0 for a key given only by its virtual key, and for a character the US layout lacks.
    const uint8_t scan = character != 0 ? characterScanTable[character] : 0;
    return KeyState{character, scan, scan, virtualKey, flags};
}

KeyboardRecord ComposeKeyboardRecord(KeyState& state, ModifierState modifiers, bool desktopProcess) {
    const bool released = state.flags & 1;
    const uint32_t virtualKey = state.virtualKey;
    // Without a row, for virtual key 0 or one past the table, the values from the state stand and
    // modifiers only add flags, apart from Alt clearing the characters.
    const KeyTableRow* row = virtualKey != 0 && virtualKey < kVirtualKeyCount ? &keyTable[virtualKey] : nullptr;
    uint16_t flags = released ? KC_KEYUP : 0;
    const auto secondScan = static_cast<uint8_t>(state.secondScan);
    const auto character = static_cast<uint8_t>(state.character);
    Composition composed{secondScan, secondScan, character, character};
    if (row) composed.Take((*row)[static_cast<int>(Modifier::Normal)]);
    // The order Ctrl, Alt, Shift matters: each group overwrites the one before, so Ctrl+Shift+Up
    // ends with Shift's 0x48, not Ctrl's 0x8D, while both flags stay set.
    if (modifiers.ctrl) {
        flags |= KC_CTRL;
        if (row) composed.Take((*row)[static_cast<int>(Modifier::Ctrl)]);
    }
    if (modifiers.alt) {
        flags |= KC_ALT;
        // Takes effect for keys without a row; with one, the Alt group overwrites these zeros, and
        // space gets its 0x20 back.
        composed.character = 0;
        composed.otherCharacter = 0;
        if (row) composed.Take((*row)[static_cast<int>(Modifier::Alt)]);
    }
    if (modifiers.shift) {
        flags |= KC_SHIFT;
        if (row) composed.Take((*row)[static_cast<int>(Modifier::Shift)]);
    }

    KeyboardRecord record;
    if (desktopProcess) {
        if (virtualKey != 0) flags |= KC_VIRTUALKEY;
        if (composed.scan != 0) flags |= KC_SCANCODE;
        // Must test the composed character, not the state's, so that Alt+x, whose character was
        // cleared, is not marked as a character.
        if (virtualKey == 0 && composed.character != 0) flags |= KC_CHAR;
        record.param2 = virtualKey == 0 ? composed.character
                                        : (virtualKey << 16) | (composed.extendedScan << 8) | composed.character;
    } else {
        state.scan = composed.scan;
        uint8_t other = composed.otherCharacter;
        // Tests the flag rather than the group taken, so Ctrl+Shift+A still gives 0x01.
        if (flags & KC_CTRL) other = ControlCharacter(other);
        if (composed.scan != 0) flags |= KC_SCANCODE;
        // A release is marked in bits 16 to 23: Ctrl+A going up gives 0x401E01.
        record.param2 = (composed.extendedScan << 8) | other | (released ? 0x40u << 16 : 0);
        state.secondScan = composed.extendedScan;
    }
    record.flags = flags;
    // The middle term is a repeat count of 1. Pressing 'a' for a desktop program gives flags 0x05
    // and scan 0x1E, so 0x1E010005.
    record.param1 = flags | (1u << 16) | (static_cast<uint32_t>(composed.scan) << 24);
    FillPacket(record, state, released);
    return record;
}

}  // namespace quirnhk
