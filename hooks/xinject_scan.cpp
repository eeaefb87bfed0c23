// The injector's keys by position: an XT scan code pressed as the X keycode
// it names, with the lock keys brought into step with the viewer's first.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <memory>

#include "hooks/scancodes.h"
#include "hooks/xinject.h"

namespace quirnhk {
namespace {

struct XkbFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};
using XkbHandle = std::unique_ptr<XkbDescRec, XkbFree>;

bool KeyIsMapped(XkbDescPtr xkb, unsigned keycode) {
    return keycode >= xkb->min_key_code && keycode <= xkb->max_key_code && XkbKeyNumSyms(xkb, keycode) > 0;
}

// Scan codes name evdev keycodes, which most X servers use; one that
// numbers its keys otherwise (the older set some servers without input
// devices start with puts Print where evdev has Up) would get the wrong
// keys, so there the keysyms serve. Escape and Up tell the two apart.
bool NumbersKeysAsEvdev(Display* display, XkbDescPtr xkb) {
    constexpr unsigned EvdevEscape = 9, EvdevUp = 111;
    if (XkbGetNames(display, XkbKeyNamesMask, xkb) != Success || !xkb->names || !xkb->names->keys) return false;
    if (xkb->max_key_code < EvdevUp) return false;
    const auto named = [&](unsigned keycode, const char* name) {
        char expected[XkbKeyNameLength] = {};
        memcpy(expected, name, strlen(name));
        return memcmp(xkb->names->keys[keycode].name, expected, XkbKeyNameLength) == 0;
    };
    return named(EvdevEscape, "ESC") && named(EvdevUp, "UP");
}

// The real modifiers of the key that carries the keysym (Num Lock is Mod2 on
// most maps, but the map says so, not a rule).
unsigned ModifiersOfKeysym(XkbDescPtr xkb, KeySym keysym) {
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        const int count = XkbKeyNumSyms(xkb, keycode);
        const KeySym* symbols = XkbKeySymsPtr(xkb, keycode);
        for (int index = 0; index < count; ++index) {
            if (symbols[index] == keysym && xkb->map->modmap[keycode] != 0) return xkb->map->modmap[keycode];
        }
    }
    return 0;
}

}  // namespace

bool XInjector::ScanKey(uint32_t scanCode, KeySym sentKeysym, bool press) {
    if (!m_display) return false;
    const unsigned keycode = XKeycodeOfScanCode(scanCode);
    if (keycode == 0) return false;
    if (!press) {
        // A key that was typed by its keysym is let go by its keysym.
        if (!m_scanPressed.test(keycode)) return false;
        XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        XSync(m_display, False);
        m_scanPressed.reset(keycode);
        return true;
    }
    XkbHandle xkb(XkbGetMap(m_display, XkbAllClientInfoMask, XkbUseCoreKbd));
    // A key the desktop's map leaves empty would type nothing at all, and
    // one in another numbering a different key; the keysym still serves.
    if (!xkb || !NumbersKeysAsEvdev(m_display, xkb.get()) || !KeyIsMapped(xkb.get(), keycode)) return false;
    FollowViewerLocks(xkb.get(), scanCode, static_cast<KeyCode>(keycode), sentKeysym);
    // Where the key carries the viewer's keysym on a level that a modifier
    // not yet down on the desktop selects (a Shift that has not come), that
    // level is typed. A level that would need a held modifier let go, or
    // another group, is the layouts differing: the desktop's decides.
    const KeyboardSnapshot state = Snapshot();
    std::optional<KeyPlan> level =
        sentKeysym != NoSymbol ? PlanKeysymOnKey(xkb.get(), static_cast<KeyCode>(keycode), sentKeysym, state)
                               : std::nullopt;
    if (level && (level->removeMods != 0 || level->group >= 0)) level.reset();
    if (level)
        Execute(xkb.get(), *level, state);
    else
        XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
    XSync(m_display, False);
    m_scanPressed.set(keycode);
    return true;
}

// A key pressed by position types what the desktop's lock state makes of
// it, so a Caps Lock or Num Lock that is on at one end only would turn the
// viewer's "a" into "A" or its 7 into Home. The keysym the viewer sent
// shows its state; the desktop's follows it.
void XInjector::FollowViewerLocks(XkbDescPtr xkb, uint32_t scanCode, KeyCode keycode, KeySym sentKeysym) {
    if (sentKeysym == NoSymbol) return;
    const KeyboardSnapshot state = Snapshot();
    const bool shiftDown = (state.effectiveMods & ShiftMask) != 0;
    const KeySym own = XkbKeySymEntry(xkb, keycode, 0, EffectiveKeyGroup(xkb, keycode, state.group));
    const auto follow = [&](unsigned mask, LockWish wish) {
        if (mask == 0 || wish == LockWish::Unknown) return;
        const bool wanted = wish == LockWish::On;
        if (((state.lockedMods & mask) != 0) != wanted)
            XkbLockModifiers(m_display, XkbUseCoreKbd, mask, wanted ? mask : 0);
    };
    follow(LockMask, CapsLockOfKey(uint32_t(sentKeysym), uint32_t(own), shiftDown));
    follow(ModifiersOfKeysym(xkb, XK_Num_Lock), NumLockOfKey(scanCode, uint32_t(sentKeysym), shiftDown));
}

}  // namespace quirnhk
