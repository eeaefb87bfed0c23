#include "desktop/zebkeyboard.h"

#include <iterator>

#include "hooks/quirnhooks.h"
#include "platform/zeblog.h"
#include "platform/keystate.h"

namespace {

constexpr uint8_t VK_DELETE = 0x1B;

struct KeyMapEntry {
    uint32_t keysym;
    uint8_t virtualKey;
    uint8_t extended;
    uint8_t reserved[2];
};

// X keysyms the desktop understands as keys rather than characters. Anything
// else above Latin-1 (Alt_R, Meta, Super ...) has no desktop counterpart and
// goes to the display by keysym.
constexpr KeyMapEntry keyMap[] = {
    {0xFF08, 0x05, 0, {}},  // BackSpace   VK_BACKSPACE
    {0xFF09, 0x06, 0, {}},  // Tab         VK_TAB
    {0xFF0B, 0x39, 0, {}},  // Clear       VK_CLEAR
    {0xFF0D, 0x1E, 0, {}},  // Return      VK_ENTER
    {0xFF13, 0x0D, 0, {}},  // Pause       VK_PAUSE
    {0xFF1B, 0x0F, 0, {}},  // Escape      VK_ESC
    {0xFFFF, 0x1B, 1, {}},  // Delete      VK_DELETE
    {0xFF21, 0x00, 0, {}},  // Kanji
    {0xFF2E, 0x00, 0, {}},  // Kana_Shift
    {0xFF50, 0x14, 1, {}},  // Home        VK_HOME
    {0xFF51, 0x15, 1, {}},  // Left        VK_LEFT
    {0xFF52, 0x16, 1, {}},  // Up          VK_UP
    {0xFF53, 0x17, 1, {}},  // Right       VK_RIGHT
    {0xFF54, 0x18, 1, {}},  // Down        VK_DOWN
    {0xFF55, 0x11, 1, {}},  // Prior       VK_PAGEUP
    {0xFF56, 0x12, 1, {}},  // Next        VK_PAGEDOWN
    {0xFF57, 0x13, 1, {}},  // End         VK_END
    {0xFF63, 0x1A, 1, {}},  // Insert      VK_INSERT
    {0xFF80, 0x10, 0, {}},  // KP_Space    VK_SPACE
    {0xFF89, 0x06, 0, {}},  // KP_Tab      VK_TAB
    {0xFF8D, 0x1E, 1, {}},  // KP_Enter    VK_ENTER
    {0xFF91, 0x20, 0, {}},  // KP_F1       VK_F1
    {0xFF92, 0x21, 0, {}},  // KP_F2
    {0xFF93, 0x22, 0, {}},  // KP_F3
    {0xFF94, 0x23, 0, {}},  // KP_F4
    {0xFF95, 0x14, 0, {}},  // KP_Home     VK_HOME
    {0xFF96, 0x15, 0, {}},  // KP_Left     VK_LEFT
    {0xFF97, 0x16, 0, {}},  // KP_Up       VK_UP
    {0xFF98, 0x17, 0, {}},  // KP_Right    VK_RIGHT
    {0xFF99, 0x18, 0, {}},  // KP_Down     VK_DOWN
    {0xFF9A, 0x11, 0, {}},  // KP_Prior    VK_PAGEUP
    {0xFF9B, 0x12, 0, {}},  // KP_Next     VK_PAGEDOWN
    {0xFF9C, 0x13, 0, {}},  // KP_End      VK_END
    {0xFF9E, 0x1A, 0, {}},  // KP_Insert   VK_INSERT
    {0xFF9F, 0x1B, 0, {}},  // KP_Delete   VK_DELETE
    {0xFFBE, 0x20, 0, {}},  // F1          VK_F1
    {0xFFBF, 0x21, 0, {}},  // F2
    {0xFFC0, 0x22, 0, {}},  // F3
    {0xFFC1, 0x23, 0, {}},  // F4
    {0xFFC2, 0x24, 0, {}},  // F5
    {0xFFC3, 0x25, 0, {}},  // F6
    {0xFFC4, 0x26, 0, {}},  // F7
    {0xFFC5, 0x27, 0, {}},  // F8
    {0xFFC6, 0x28, 0, {}},  // F9
    {0xFFC7, 0x29, 0, {}},  // F10
    {0xFFC8, 0x2A, 0, {}},  // F11
    {0xFFC9, 0x2B, 0, {}},  // F12
    {0xFFCA, 0x2C, 0, {}},  // F13
    {0xFFCB, 0x2D, 0, {}},  // F14
    {0xFFCC, 0x2E, 0, {}},  // F15
    {0xFFCD, 0x2F, 0, {}},  // F16
    {0xFFCE, 0x30, 0, {}},  // F17
    {0xFFCF, 0x31, 0, {}},  // F18
    {0xFFD0, 0x32, 0, {}},  // F19
    {0xFFD1, 0x33, 0, {}},  // F20
    {0xFFD2, 0x34, 0, {}},  // F21
    {0xFFD3, 0x35, 0, {}},  // F22
    {0xFFD4, 0x36, 0, {}},  // F23
    {0xFFD5, 0x37, 0, {}},  // F24         VK_F24
    {0xFFE1, 0x09, 0, {}},  // Shift_L     VK_SHIFT
    {0xFFE2, 0x09, 0, {}},  // Shift_R     VK_SHIFT
    {0xFFE3, 0x0A, 0, {}},  // Control_L   VK_CTRL
    {0xFFE4, 0x0A, 1, {}},  // Control_R   VK_CTRL
    {0xFFE9, 0x0B, 0, {}},  // Alt_L       VK_ALT
};
static_assert(std::size(keyMap) == 64);

constexpr uint8_t VK_F12 = 0x2B;
constexpr uint32_t UnicodeKeysymBase = 0x01000000;

// Keysyms whose virtual key would lose what X tells apart: the keypad keys
// (their virtual keys are the cursor block's or Enter) and the right-hand
// modifiers. Also the table's keys the hook library cannot inject by virtual
// key (none, or beyond F12).
bool TypedAsKeysym(uint32_t keysym, uint8_t virtualKey) {
    const bool keypad = keysym >= 0xFF80 && keysym <= 0xFFBD;
    const bool rightHand = keysym == 0xFFE2 || keysym == 0xFFE4;  // Shift_R, Control_R
    return keypad || rightHand || virtualKey == 0 || virtualKey > VK_F12;
}

// Some viewers send Latin-1 characters as Unicode keysyms; they are the same
// characters and take the Latin-1 path.
uint32_t Latin1Equivalent(uint32_t keysym) {
    if (keysym < UnicodeKeysymBase) return keysym;
    const uint32_t codePoint = keysym - UnicodeKeysymBase;
    const bool latin1 = (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF);
    return latin1 ? codePoint : keysym;
}

bool DesktopKeyDown(uint8_t virtualKey) { return (pm::WinGetKeyState(virtualKey) & 0x8000) != 0; }

const zebKeyMapper theKeyMapper(HookKeybEvent, DesktopKeyDown, HookKeysymEvent, HookScanCodeEvent);

}  // namespace

zebKeyMapper::zebKeyMapper(InjectFn inject, KeyDownFn keyDown, InjectKeysymFn injectKeysym,
                           InjectScanCodeFn injectScanCode)
    : m_inject(inject), m_keyDown(keyDown), m_injectKeysym(injectKeysym), m_injectScanCode(injectScanCode) {
    for (const KeyMapEntry& entry : keyMap) {
        m_vkMap[entry.keysym] = entry.virtualKey;
        m_extMap[entry.keysym] = entry.extended;
    }
}

bool zebKeyMapper::Lookup(uint32_t keysym, uint8_t& virtualKey, uint8_t& extended) const {
    const auto found = m_vkMap.find(keysym);
    if (found == m_vkMap.end()) return false;
    virtualKey = found->second;
    extended = m_extMap.at(keysym);
    return true;
}

void zebKeyMapper::KeyEvent(uint32_t anchor, uint32_t wireKeysym, bool down) const {
    const uint32_t flags = down ? 0 : 1;
    const uint32_t keysym = Latin1Equivalent(wireKeysym);
    if (keysym >= 0x20 && keysym <= 0xFF) {
        theLog.Print(9, "latin-1 key: keysym %d(0x%x) down %d\n", keysym, keysym, down);
        m_inject(anchor, 0, keysym, flags);
        return;
    }
    uint8_t virtualKey = 0;
    uint8_t extended = 0;
    if (!Lookup(keysym, virtualKey, extended)) {
        theLog.Print(9, "other key: keysym %d(0x%x) down %d\n", keysym, keysym, down);
        InjectKeysym(anchor, keysym, flags);
        return;
    }
    theLog.Print(9, "keyboard key: keysym %d(0x%x) vkCode 0x%x ext %d down %d\n", keysym, keysym, virtualKey,
                 extended, down);
    // The secure-attention sequence must stay with the local user.
    if (down && virtualKey == VK_DELETE && m_keyDown(pm::VK_CTRL) && m_keyDown(pm::VK_ALT)) {
        theLog.Print(9, "Ctrl-Alt-Del pressed\n");
        return;
    }
    if (TypedAsKeysym(keysym, virtualKey)) {
        InjectKeysym(anchor, keysym, flags);
        return;
    }
    m_inject(anchor, virtualKey, 0, flags);
}

// A keysym that the display cannot produce would otherwise be reported on
// every key stroke.
void zebKeyMapper::InjectKeysym(uint32_t anchor, uint32_t keysym, uint32_t flags) const {
    if (m_injectKeysym && m_injectKeysym(anchor, keysym, flags)) return;
    std::lock_guard held(m_reportedLock);
    if (m_reported.insert(keysym).second) theLog.Print(8, "ignoring unknown keysym %d\n", keysym);
}

void KeyEvent(uint32_t anchor, uint32_t keysym, bool down) { theKeyMapper.KeyEvent(anchor, keysym, down); }

bool ScanCodeKeyEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, bool down) {
    return theKeyMapper.ScanCodeEvent(anchor, scanCode, keysym, down);
}

void ReleaseModifiers() {
    uint8_t table[256] = {};
    pm::WinSetKeyboardStateTable(table, false);
    table[pm::VK_SHIFT] = 0;
    table[pm::VK_CTRL] = 0;
    table[pm::VK_ALT] = 0;
    // Viewers on X keyboards can leave AltGr down as well.
    table[pm::VK_ALTGRAF] = 0;
    pm::WinSetKeyboardStateTable(table, true);
}
