// The bindings to the hook library, which is loaded by name at start-up, and
// the process-wide state its injection needs.
#pragma once

#include <cstdint>

#include "platform/pmwin.h"

// The desktop's current height (CurrentScreenHeight in platform/display.h);
// turns framebuffer y (top-left origin) into desktop y (bottom-left origin).
// The injection turns it back with the same value.
int16_t QuirnScreenHeight();

// The main thread's anchor, passed to the injection operations.
uint32_t QuirnAnchor();

// Loads libquirnhk.so (next to the executable first, as in the build tree;
// then by name, which finds an installed copy in lib/quirn through the
// program's run path) and binds its seven exports, and X's keysym and scan-code
// exports, by name. False when it cannot be loaded.
bool LoadHookLibrary();
void FreeHookLibrary();

// Installs the hooks so the hook library reports to the queue (desktop thread);
// the two settings are the server's UseTimer and UseDeferred.
void SetHooks(pm::HMQ queue, bool useTimer = true, bool useDeferred = false);
void UnSetHooks();
// Releases installed hooks without deleting the atoms (shutdown and exit paths).
void ReleaseHooks();
bool HooksInstalled();
void HookMouseEvent(uint32_t anchor, uint32_t flags, int32_t x, int32_t y);
void HookKeybEvent(uint32_t anchor, uint32_t virtualKey, uint32_t character, uint32_t flags);
// A key typed by its X keysym; false only when the display cannot produce it.
bool HookKeysymEvent(uint32_t anchor, uint32_t keysym, uint32_t flags);
// A key typed by the place an XT scan code names; false when the keysym
// must be typed instead (no such key, no hooks, or a library without it).
bool HookScanCodeEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, uint32_t flags);

// The atom values registered by SetHooks (0 while the hooks are not installed).
uint32_t DrawRectAtom();
uint32_t MouseAtom();
uint32_t DeferredAtom();
