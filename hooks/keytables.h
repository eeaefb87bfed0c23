// The keyboard half of the hook library's shared data and the keyboard record
// it composes for every injected key: the message parameters a desktop
// application would receive, and the window manager's keyboard packet. The
// X injection derives its key events from this record (xinject.h).
//
//   KeyState state = MakeKeyState(0, 'a', 0);
//   KeyboardRecord record = ComposeKeyboardRecord(state, {}, true);
//   // record.param1 == 0x1E010005, record.param2 == 0x61
#pragma once

#include <array>
#include <cstdint>

namespace quirnhk {

constexpr uint8_t VK_BACKSPACE = 0x05;
constexpr uint8_t VK_SHIFT = 0x09;
constexpr uint8_t VK_CTRL = 0x0A;
constexpr uint8_t VK_ALT = 0x0B;
constexpr uint8_t VK_F12 = 0x2B;
constexpr uint32_t kVirtualKeyCount = 44;

constexpr uint16_t KC_CHAR = 0x01;
constexpr uint16_t KC_VIRTUALKEY = 0x02;
constexpr uint16_t KC_SCANCODE = 0x04;
constexpr uint16_t KC_SHIFT = 0x08;
constexpr uint16_t KC_CTRL = 0x10;
constexpr uint16_t KC_ALT = 0x20;
constexpr uint16_t KC_KEYUP = 0x40;

// One modifier state's bytes of a key table row.
struct KeyGroup {
    uint8_t scan;          // desktop scan code
    uint8_t extendedScan;  // BIOS scan code
    uint8_t character;     // for desktop applications
    uint8_t otherCharacter;  // for text-mode programs
};

// Groups of a row, in table order.
enum class Modifier { Normal = 0, Ctrl = 1, Alt = 2, Shift = 3 };

using KeyTableRow = std::array<KeyGroup, 4>;

// Row i belongs to virtual key i (0 to VK_F12).
const std::array<KeyTableRow, kVirtualKeyCount>& KeyTable();
// Scan code of the US-layout key producing a character, 0 for none.
const std::array<uint8_t, 256>& CharacterScanTable();

// The keyboard event being injected.
struct KeyState {
    uint16_t character = 0;
    uint16_t scan = 0;
    uint16_t secondScan = 0;
    uint16_t virtualKey = 0;
    uint32_t flags = 0;  // bit 0: released
};

// Which modifiers the desktop reports pressed while composing.
struct ModifierState {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
};

struct KeyboardRecord {
    uint32_t param1 = 0;  // flags | repeat count << 16 | scan << 24
    uint32_t param2 = 0;
    uint16_t flags = 0;   // the KC_ flags of param1
    uint8_t packet[14] = {};  // the window manager's keyboard packet (time not filled)
};

// The key state QX_keyb_event stores for a virtual key and a character.
KeyState MakeKeyState(uint8_t virtualKey, uint8_t character, uint32_t flags);

// Composes the record for a desktop application (desktopProcess) or a
// text-mode program; updates the state's scan codes as the injection does.
KeyboardRecord ComposeKeyboardRecord(KeyState& state, ModifierState modifiers, bool desktopProcess);

}  // namespace quirnhk
