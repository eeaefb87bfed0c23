// Keyboard injection: turns the X keysyms that viewers send into desktop
// virtual keys or Latin-1 characters and hands them to the hook library.
//
//   KeyEvent(QuirnAnchor(), 0x61, true);   // client thread, on a KeyEvent
//   KeyEvent(QuirnAnchor(), 0x61, false);
//   ReleaseModifiers();                    // desktop thread, when it ends
//
// Keys the desktop's virtual keys cannot tell apart on X (the keypad, the
// right-hand modifiers) or have no room for (AltGr, Super, Cyrillic, dead
// keys ...) are handed on as their own keysym.
//
// The key mapper is filled once, before main() runs, and only read after
// that, so any number of client threads may call KeyEvent at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

class zebKeyMapper {
public:
    // Receives the translated key: virtual key or 0, character or 0, flags
    // (bit 0 set = released). HookKeybEvent in the program.
    using InjectFn = void (*)(uint32_t anchor, uint32_t virtualKey, uint32_t character, uint32_t flags);
    // True while the desktop reports the virtual key pressed.
    using KeyDownFn = bool (*)(uint8_t virtualKey);
    // Receives a key the virtual keys cannot carry, as its X keysym; false
    // when the display cannot produce that keysym. HookKeysymEvent in the program.
    using InjectKeysymFn = bool (*)(uint32_t anchor, uint32_t keysym, uint32_t flags);
    // Receives a key by the place its XT scan code names; false when the
    // keysym must be typed instead. HookScanCodeEvent in the program.
    using InjectScanCodeFn = bool (*)(uint32_t anchor, uint32_t scanCode, uint32_t keysym, uint32_t flags);

    // The program's mapper injects through the hook library and reads the
    // desktop's key state; tests pass their own functions.
    zebKeyMapper(InjectFn inject, KeyDownFn keyDown, InjectKeysymFn injectKeysym = nullptr,
                 InjectScanCodeFn injectScanCode = nullptr);

    // A viewer's key event: keysym and down flag as they came off the wire.
    void KeyEvent(uint32_t anchor, uint32_t keysym, bool down) const;

    // A viewer's extended key event: the key by its XT scan code, so the
    // desktop's layout decides the character. False when it must go the
    // keysym's way (KeyEvent) instead: no such key, or none to inject with.
    // zebkeyboard_scan.cpp.
    bool ScanCodeEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, bool down) const;

    // The table entry of a keysym; false when the keysym is not in the table.
    bool Lookup(uint32_t keysym, uint8_t& virtualKey, uint8_t& extended) const;

private:
    void InjectKeysym(uint32_t anchor, uint32_t keysym, uint32_t flags) const;

    std::map<uint32_t, uint8_t> m_vkMap;
    std::map<uint32_t, uint8_t> m_extMap;
    InjectFn m_inject;
    KeyDownFn m_keyDown;
    InjectKeysymFn m_injectKeysym;
    InjectScanCodeFn m_injectScanCode;
    // Keysyms the display could not produce, each reported once.
    mutable std::mutex m_reportedLock;
    mutable std::set<uint32_t> m_reported;
};

// The process-wide mapper's KeyEvent: called by the client thread on a
// KeyEvent message when that client's keyboard input is enabled.
void KeyEvent(uint32_t anchor, uint32_t keysym, bool down);

// The process-wide mapper's ScanCodeEvent: called by the client thread on
// an extended key event; false when the keysym must be typed instead.
bool ScanCodeKeyEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, bool down);

// Releases Shift, Ctrl, Alt and AltGr that a viewer may have left pressed; called by
// the desktop thread as it ends.
void ReleaseModifiers();
