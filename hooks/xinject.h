// Synthetic input for the X display through XTest, independent of the
// keyboard layout loaded in the server: a key is typed by finding the
// keycode, shift level and layout group that produce its keysym in the current
// XKB keymap and switching to that level and group for this one key only.
// A keysym that no key produces is bound to a spare keycode for the press and
// unbound again shortly after its release.
//
//   XInjector injector;
//   if (injector.Open()) {
//       injector.Key(XK_at, 0, true);    // Shift+2 on a US map, AltGr+q on a German one
//       injector.Key(XK_at, 0, false);
//       injector.Pointer(0x03, 10, 758); // move to (10, 10) of a 768-row screen, button 1 down
//   }
//
// Not thread-safe: the hook library serialises every call (one injection at a time).
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "hooks/keytables.h"

namespace quirnhk {

// The keyboard state that decides which level and group a key press yields.
struct KeyboardSnapshot {
    unsigned baseMods = 0;     // from keys held down
    unsigned latchedMods = 0;
    unsigned lockedMods = 0;
    unsigned effectiveMods = 0;
    int group = 0;             // effective group
    int lockedGroup = 0;
};

// How to type one keysym: the key, and the temporary changes that select the
// level and group holding the keysym.
struct KeyPlan {
    KeyCode keycode = 0;
    int group = -1;            // group to lock for the press; -1 = the current one serves
    unsigned addMods = 0;      // real modifiers to switch on for the press
    unsigned removeMods = 0;   // real modifiers to switch off for the press
    int cost = 0;
};

// Shift level a key type selects for a set of real modifiers.
int LevelForMods(const XkbKeyTypeRec& type, unsigned mods);
// The key's own group when the keyboard is in the given group.
int EffectiveKeyGroup(XkbDescPtr xkb, KeyCode keycode, int group);
// Cheapest way to type the keysym with this keymap and state, if any key has it.
std::optional<KeyPlan> PlanKeysym(XkbDescPtr xkb, KeySym keysym, const KeyboardSnapshot& state);
// The same on one key only; nullopt when the key does not carry the keysym.
std::optional<KeyPlan> PlanKeysymOnKey(XkbDescPtr xkb, KeyCode keycode, KeySym keysym,
                                       const KeyboardSnapshot& state);

// X keysym of a desktop virtual key (NoSymbol for none).
KeySym VirtualKeyKeysym(uint32_t virtualKey);

class XInjector {
public:
    // How long a spare keycode keeps its keysym after the key's release, so
    // that clients still find it when they look the event up.
    static constexpr std::chrono::milliseconds kSpareHold{500};

    XInjector() = default;
    ~XInjector();
    XInjector(const XInjector&) = delete;
    XInjector& operator=(const XInjector&) = delete;

    // Connects to $DISPLAY (or the named display) once, and again after the
    // connection broke; false without XTest or XKB.
    bool Open(const char* displayName = nullptr);
    bool IsOpen() const { return m_display != nullptr; }

    // Presses or releases the key that types the keysym; fallbackKeycode (0 =
    // none) serves when neither the keymap nor a spare keycode can.
    bool Key(KeySym keysym, KeyCode fallbackKeycode, bool press);
    // Presses or releases the key in the place the XT scan code names, so
    // the loaded layout decides its character; first puts Caps Lock and Num
    // Lock where the viewer's keysym shows the viewer has them, and where the
    // key itself carries that keysym on a level that only needs a modifier
    // more, takes that level (the viewer's Shift may not have reached the
    // desktop yet). Only on keymaps numbered as evdev numbers keys. False when
    // the code names no key the keymap has (a release: no key pressed this
    // way), so the caller can type the keysym instead. xinject_scan.cpp.
    bool ScanKey(uint32_t scanCode, KeySym sentKeysym, bool press);
    // Flags as QX_mouse_event takes them; x, y with the origin bottom-left.
    void Pointer(uint32_t flags, int x, int y);
    // Ctrl, Alt and Shift as the keyboard state has them now.
    ModifierState Modifiers();

    // Unbinds spare keycodes released at least kSpareHold ago (all released
    // ones when force); returns the time of the next one due, if any.
    std::optional<std::chrono::steady_clock::time_point> FreeIdleSpares(bool force);
    // Spare keycodes that carry a keysym right now.
    size_t SparesBound() const { return m_spares.size(); }

private:
    struct Spare {
        KeySym keysym = NoSymbol;
        KeyCode keycode = 0;
        bool down = false;
        std::chrono::steady_clock::time_point released;
    };
    struct Pressed {
        KeyCode keycode = 0;
        bool spare = false;
    };

    bool Press(KeySym keysym, KeyCode fallbackKeycode);
    void Release(KeySym keysym);
    KeyboardSnapshot Snapshot();
    void Execute(XkbDescPtr xkb, const KeyPlan& plan, const KeyboardSnapshot& state);
    std::vector<KeyCode> HeldKeysWithMods(XkbDescPtr xkb, unsigned mods);
    Spare* BindSpare(XkbDescPtr xkb, KeySym keysym);
    void Unbind(KeyCode keycode);
    void FollowViewerLocks(XkbDescPtr xkb, uint32_t scanCode, KeyCode keycode, KeySym sentKeysym);
    unsigned PhysicalButton(unsigned logical);
    void Close();
    static void ConnectionBroken(Display*, void* data);

    Display* m_display = nullptr;
    bool m_broken = false;
    std::map<KeySym, Pressed> m_pressed;
    std::vector<Spare> m_spares;
    std::bitset<256> m_scanPressed;  // keycodes pressed by ScanKey and not yet released
};

}  // namespace quirnhk
