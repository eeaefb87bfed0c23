// The desktop's keyboard state as the window-system layer reports it: which
// of the modifier virtual keys are down, and a way to let them go. X11 reads
// the state from XKB and releases keys through XTest.
//
//   if (pm::WinGetKeyState(pm::VK_CTRL) & 0x8000) { ... }
//   uint8_t table[256];
//   pm::WinSetKeyboardStateTable(table, false);   // read
//   table[pm::VK_SHIFT] = 0;
//   pm::WinSetKeyboardStateTable(table, true);    // write: releases Shift
#pragma once

#include <cstdint>

namespace pm {

constexpr int VK_SHIFT = 0x09;
constexpr int VK_CTRL = 0x0A;
constexpr int VK_ALT = 0x0B;
constexpr int VK_ALTGRAF = 0x0C;  // AltGr: ISO_Level3_Shift or Mode_switch on X

// High bit (0x8000) set while the virtual key is down. Only Shift, Ctrl and
// Alt are tracked; every other key, and any key without a display, reads 0.
int16_t WinGetKeyState(int virtualKey);

// Reads (set false) or writes (set true) the 256-entry key state table, one
// byte per virtual key with 0x80 = down. Writing releases the modifiers whose
// entries are no longer marked down; pressing keys this way is not offered.
bool WinSetKeyboardStateTable(uint8_t* table, bool set);

}  // namespace pm
