#include "hooks/scancodes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <array>

namespace quirnhk {
namespace {

// The highest X keycode; keys whose input code lies beyond it cannot be typed.
constexpr unsigned kMaxXKeycode = 255;
constexpr unsigned kEvdevOffset = 8;

// XT codes 0x01 to 0x58 without the prefix are the kernel's codes 1 to 88,
// except 0x54 (Alt+Print sends it as SysRq) and 0x55, which names no key.
// Above them, the keys of the Japanese and Brazilian keyboards and F13 to F24.
struct Mapping {
    uint8_t scanCode;
    uint8_t evdevCode;
};
constexpr Mapping kPlainKeys[] = {
    {0x54, 99},   // SysRq
    {0x59, 117},  // keypad =
    {0x64, 183},  // F13
    {0x65, 184},  // F14
    {0x66, 185},  // F15
    {0x67, 186},  // F16
    {0x68, 187},  // F17
    {0x69, 188},  // F18
    {0x6A, 189},  // F19
    {0x6B, 190},  // F20
    {0x6C, 191},  // F21
    {0x6D, 192},  // F22
    {0x6E, 193},  // F23
    {0x70, 93},   // Katakana/Hiragana
    {0x73, 89},   // Ro (Japanese, Brazilian /?)
    {0x76, 194},  // F24
    {0x79, 92},   // Henkan
    {0x7B, 94},   // Muhenkan
    {0x7D, 124},  // Yen
    {0x7E, 121},  // keypad , (Brazilian)
};

// Keys sent with the 0xE0 prefix, by their code after it.
constexpr Mapping kPrefixedKeys[] = {
    {0x10, 165},  // previous track
    {0x19, 163},  // next track
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x20, 113},  // mute
    {0x21, 140},  // calculator
    {0x22, 164},  // play/pause
    {0x24, 166},  // stop
    {0x2E, 114},  // volume down
    {0x30, 115},  // volume up
    {0x32, 172},  // home page
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt (AltGr)
    {0x45, 119},  // Pause, as viewers send its 0xE1 sequence
    {0x46, 119},  // Ctrl+Break: the Pause key
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left logo key
    {0x5C, 126},  // right logo key
    {0x5D, 127},  // menu
    {0x5E, 116},  // power
    {0x5F, 142},  // sleep
    {0x63, 143},  // wake
    {0x65, 217},  // search
    {0x66, 156},  // bookmarks
    {0x67, 173},  // refresh
    {0x68, 128},  // stop
    {0x69, 159},  // forward
    {0x6A, 158},  // back
    {0x6B, 157},  // computer
    {0x6C, 155},  // mail
    {0x6D, 226},  // media
};

constexpr std::array<uint8_t, 256> BuildTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned code = 0x01; code <= 0x58; ++code) table[code] = uint8_t(code);
    table[0x55] = 0;
    for (const Mapping& key : kPlainKeys) table[key.scanCode] = key.evdevCode;
    for (const Mapping& key : kPrefixedKeys) table[0x80 | key.scanCode] = key.evdevCode;
    return table;
}

constexpr std::array<uint8_t, 256> kEvdevCodes = BuildTable();
static_assert(kEvdevCodes[0x2C] == 44 && kEvdevCodes[0xC8] == 103 && kEvdevCodes[0x80] == 0);

bool OnTheKeypad(uint32_t scanCode) {
    return scanCode >= 0x47 && scanCode <= 0x53 && scanCode != 0x4A && scanCode != 0x4E;
}

}  // namespace

unsigned EvdevCodeOfScanCode(uint32_t scanCode) {
    return scanCode < kEvdevCodes.size() ? kEvdevCodes[scanCode] : 0;
}

unsigned XKeycodeOfScanCode(uint32_t scanCode) {
    const unsigned evdev = EvdevCodeOfScanCode(scanCode);
    if (evdev == 0 || evdev + kEvdevOffset > kMaxXKeycode) return 0;
    return evdev + kEvdevOffset;
}

LockWish CapsLockOfKey(uint32_t sentKeysym, uint32_t desktopKeysym, bool shiftDown) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(desktopKeysym, &lower, &upper);
    if (lower == upper) return LockWish::Unknown;
    XConvertCase(sentKeysym, &lower, &upper);
    if (lower == upper) return LockWish::Unknown;
    const bool sentUpper = sentKeysym == upper;
    // Shift inverts what Caps Lock does to a letter.
    return sentUpper != shiftDown ? LockWish::On : LockWish::Off;
}

LockWish NumLockOfKey(uint32_t scanCode, uint32_t sentKeysym, bool shiftDown) {
    if (!OnTheKeypad(scanCode) || shiftDown) return LockWish::Unknown;
    const bool digit = sentKeysym >= XK_KP_0 && sentKeysym <= XK_KP_9;
    if (digit || sentKeysym == XK_KP_Decimal || sentKeysym == XK_KP_Separator) return LockWish::On;
    if (sentKeysym >= XK_KP_Home && sentKeysym <= XK_KP_Delete) return LockWish::Off;
    return LockWish::Unknown;
}

}  // namespace quirnhk
