// Modifier key state of the X display: a virtual key counts as down while any
// key whose first keysym names it is down (XQueryKeymap reports the keys of
// every keyboard, XTest's included).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>

#include "platform/keystate.h"

namespace pm {
namespace {

// Left and right variants fold into one virtual key. 0 means "not a modifier" and makes
// ForEachModifierDown skip the key.
int VirtualKeyOf(KeySym keysym) {
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
        return VK_CTRL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return VK_ALT;
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
        return VK_ALTGRAF;
    default:
        return 0;
    }
}

// The key map holds one bit per keycode, lowest bit first: keycode 50 is bit 2 of byte 6.
bool KeyIsDown(const char keys[32], int keycode) { return (keys[keycode / 8] >> (keycode % 8)) & 1; }

// Calls action(keycode, virtualKey) for every modifier key that is down.
template <typename Action>
void ForEachModifierDown(Display* display, Action action) {
    char keys[32];
    XQueryKeymap(display, keys);
    // The X protocol assigns no keycodes below 8.
    for (int keycode = 8; keycode < 256; ++keycode) {
        if (!KeyIsDown(keys, keycode)) continue;
        // Group 0, level 0 is the key's unshifted meaning, so the result does not depend on which
        // modifiers are held at the moment.
        const int virtualKey = VirtualKeyOf(XkbKeycodeToKeysym(display, keycode, 0, 0));
        if (virtualKey != 0) action(keycode, virtualKey);
    }
}

void ReadTable(Display* display, uint8_t* table) {
    std::memset(table, 0, 256);
    ForEachModifierDown(display, [&](int, int virtualKey) { table[virtualKey] = 0x80; });
}

bool ReleaseUnmarked(Display* display, const uint8_t* table) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return false;
    // The keycode, not the virtual key, is released: with both Shift keys down and VK_SHIFT
    // unmarked, each gets its own release event.
    ForEachModifierDown(display, [&](int keycode, int virtualKey) {
        if (!(table[virtualKey] & 0x80)) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    });
    // Fake events wait in Xlib's output buffer; XSync sends them and returns once the server has
    // processed them.
    XSync(display, False);
    return true;
}

}  // namespace

int16_t WinGetKeyState(int virtualKey) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    uint8_t table[256];
    ReadTable(display, table);
    XCloseDisplay(display);
    if (virtualKey < 0 || virtualKey > 255) return 0;
    // 0x8000 is the sign bit of the 16-bit result, so a key that is down reads as a negative
    // number.
    return (table[virtualKey] & 0x80) ? static_cast<int16_t>(0x8000) : 0;
}

// The table must hold 256 bytes. With set, it is only read, and keys it leaves unmarked are
// released; a marked key that is up is not pressed. Without set, it is overwritten.
bool WinSetKeyboardStateTable(uint8_t* table, bool set) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool result = true;
    if (set) {
        result = ReleaseUnmarked(display, table);
    } else {
        ReadTable(display, table);
    }
    XCloseDisplay(display);
    return result;
}

}  // namespace pm
