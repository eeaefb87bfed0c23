// Keys named by their position rather than their character: the XT scan
// codes viewers send with an extended key event, and the X keycodes they
// stand for. X servers that use the evdev keycodes (most do; the injection
// checks) number every key as the kernel's input code plus 8, so the key in
// a given place is the same keycode whatever layout is loaded, and the
// layout decides its character.
//
//   XKeycodeOfScanCode(0x15);   // 29: the key right of T (Y on a US, Z on a German map)
//   XKeycodeOfScanCode(0xC8);   // 111: Up (0xE0-prefixed keys come as 0x80 | code)
//   XKeycodeOfScanCode(0x123);  // 0: not a scan code
//
// Pure compute: no X connection, no state.
#pragma once

#include <cstdint>

namespace quirnhk {

// The kernel input code of an XT scan code (0xE0-prefixed keys as 0x80 |
// code); 0 for codes that name no key.
unsigned EvdevCodeOfScanCode(uint32_t scanCode);
// The X keycode of the key; 0 for codes that name no key.
unsigned XKeycodeOfScanCode(uint32_t scanCode);

// The lock state a viewer's key event reveals: on, off, or nothing to tell.
enum class LockWish { Unknown, On, Off };

// Caps Lock as the viewer has it, from a letter key: the keysym it sent
// for the key, the key's own unshifted keysym on the desktop, and whether
// Shift is down. Only a key that types a cased letter on both sides tells.
LockWish CapsLockOfKey(uint32_t sentKeysym, uint32_t desktopKeysym, bool shiftDown);
// Num Lock as the viewer has it, from a keypad key: digits and the decimal
// point mean on, the cursor functions off. Shift swaps the two, so a
// shifted key tells nothing.
LockWish NumLockOfKey(uint32_t scanCode, uint32_t sentKeysym, bool shiftDown);

}  // namespace quirnhk
