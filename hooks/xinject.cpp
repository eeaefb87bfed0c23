#include "hooks/xinject.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

#include "platform/display.h"
#include "platform/x11errors.h"

namespace quirnhk {
namespace {

// Cost of a plan: every modifier switched counts one, switching off a locked
// modifier (Caps Lock) or changing the layout group counts more, since they
// are less like what a person would press.
constexpr int kModifierCost = 1;
// Also charged for switching Caps Lock on, which is done by locking too.
constexpr int kLockedModifierCost = 3;
constexpr int kGroupCost = 2;

// The final True frees the description itself along with its components.
struct XkbFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};
using XkbHandle = std::unique_ptr<XkbDescRec, XkbFree>;

int CountBits(unsigned value) { return __builtin_popcount(value); }

// The cheapest set of modifiers, within the type's mask, that selects the
// level; nullopt when the level cannot be reached from this state.
std::optional<KeyPlan> PlanLevel(const XkbKeyTypeRec& type, int level, const KeyboardSnapshot& state) {
    // Modifiers outside the type's mask have no effect on its level, so they are neither compared
    // nor changed.
    const unsigned relevant = type.mods.mask;
    const unsigned current = state.effectiveMods & relevant;
    std::optional<KeyPlan> best;
    unsigned mods = relevant;
    for (;;) {
        // Example: Shift (1) or Lock (2) alone gives level 1, both or neither give level 0. With
        // Caps Lock on and level 0 wanted, mask 3 adds Shift at cost 1 and mask 0 unlocks Caps
        // Lock at cost 3, so Shift is added.
        if (LevelForMods(type, mods) == level) {
            KeyPlan plan;
            plan.addMods = mods & ~current;
            plan.removeMods = current & ~mods;
            const unsigned removeLocked = plan.removeMods & state.lockedMods;
            const unsigned removeLatched = plan.removeMods & state.latchedMods & ~state.lockedMods;
            // A latched modifier is neither a held key nor a lock, so Execute has no means to take
            // it away; such a combination is passed over.
            if (removeLatched == 0) {
                // Switching Caps Lock on is a lock, not a held key.
                const unsigned addLock = plan.addMods & LockMask;
                plan.cost = CountBits(plan.addMods & ~addLock) * kModifierCost +
                            CountBits(addLock) * kLockedModifierCost +
                            CountBits(plan.removeMods & ~removeLocked) * kModifierCost +
                            CountBits(removeLocked) * kLockedModifierCost;
                if (!best || plan.cost < best->cost) best = plan;
            }
        }
        if (mods == 0) break;
        // Steps down through every subset of the mask: for 0x05 the order is 5, 4, 1, 0. The empty
        // set is tried as well, which is why the loop ends after it and not before. On equal cost
        // the earlier, numerically larger set stays.
        mods = (mods - 1) & relevant;
    }
    return best;
}

}  // namespace

int LevelForMods(const XkbKeyTypeRec& type, unsigned mods) {
    const unsigned masked = mods & type.mods.mask;
    for (int index = 0; index < type.map_count; ++index) {
        const XkbKTMapEntryRec& entry = type.map[index];
        // Inactive entries are skipped: their virtual modifiers are bound to no real one, so their
        // mask would match the wrong state.
        if (entry.active && entry.mods.mask == masked) return entry.level;
    }
    // By the Xkb rules a combination without an entry selects the first level.
    return 0;
}

// Maps the keyboard's group to one this key really has, since keys may have fewer groups than the
// layout. With group 2 on a key with two groups, clamping gives 1 and wrapping gives 0. A key
// without groups gives -1.
int EffectiveKeyGroup(XkbDescPtr xkb, KeyCode keycode, int group) {
    const int groups = XkbKeyNumGroups(xkb, keycode);
    if (groups == 0) return -1;
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return groups - 1;
    case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < groups ? target : 0;
    }
    default:
        return group % groups;
    }
}

std::optional<KeyPlan> PlanKeysymOnKey(XkbDescPtr xkb, KeyCode keycode, KeySym keysym,
                                       const KeyboardSnapshot& state) {
    std::optional<KeyPlan> best;
    const int groups = XkbKeyNumGroups(xkb, keycode);
    const int currentGroup = EffectiveKeyGroup(xkb, keycode, state.group);
    for (int group = 0; group < groups; ++group) {
        const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, keycode, group);
        for (int level = 0; level < type.num_levels; ++level) {
            if (XkbKeySymEntry(xkb, keycode, level, group) != keysym) continue;
            std::optional<KeyPlan> plan = PlanLevel(type, level, state);
            if (!plan) continue;
            plan->keycode = keycode;
            if (group != currentGroup) {
                plan->group = group;
                plan->cost += kGroupCost;
            }
            if (!best || plan->cost < best->cost) best = plan;
        }
    }
    return best;
}

std::optional<KeyPlan> PlanKeysym(XkbDescPtr xkb, KeySym keysym, const KeyboardSnapshot& state) {
    std::optional<KeyPlan> best;
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        std::optional<KeyPlan> plan = PlanKeysymOnKey(xkb, static_cast<KeyCode>(keycode), keysym, state);
        if (plan && (!best || plan->cost < best->cost)) best = plan;
    }
    return best;
}

KeySym VirtualKeyKeysym(uint32_t virtualKey) {
    switch (virtualKey) {
    case 0x05: return XK_BackSpace;
    case 0x06: return XK_Tab;
    case 0x07: return XK_ISO_Left_Tab;
    case 0x08: return XK_Return;
    case 0x09: return XK_Shift_L;
    case 0x0A: return XK_Control_L;
    case 0x0B: return XK_Alt_L;
    case 0x0C: return XK_ISO_Level3_Shift;
    case 0x0D: return XK_Pause;
    case 0x0E: return XK_Caps_Lock;
    case 0x0F: return XK_Escape;
    case 0x10: return XK_space;
    case 0x11: return XK_Prior;
    case 0x12: return XK_Next;
    case 0x13: return XK_End;
    case 0x14: return XK_Home;
    case 0x15: return XK_Left;
    case 0x16: return XK_Up;
    case 0x17: return XK_Right;
    case 0x18: return XK_Down;
    case 0x19: return XK_Print;
    case 0x1A: return XK_Insert;
    case 0x1B: return XK_Delete;
    case 0x1C: return XK_Scroll_Lock;
    case 0x1D: return XK_Num_Lock;
    case 0x1E: return XK_Return;
    case 0x1F: return XK_Sys_Req;
    default:
        // 0x20 gives F1 and 0x2B gives F12, as the function keysyms are consecutive. NoSymbol for
        // the rest leaves the caller its fallback keycode.
        if (virtualKey >= 0x20 && virtualKey <= 0x2B) return XK_F1 + (virtualKey - 0x20);
        return NoSymbol;
    }
}

XInjector::~XInjector() { Close(); }

// Xlib calls this in place of ending the process when the connection is lost. It only sets the
// flag; the next Open closes the dead display and connects again.
void XInjector::ConnectionBroken(Display*, void* data) { static_cast<XInjector*>(data)->m_broken = true; }

void XInjector::Close() {
    if (!m_display) return;
    if (!m_broken) {
        // Keys still down through us would stay down on the server.
        for (const auto& [keysym, pressed] : m_pressed) {
            XTestFakeKeyEvent(m_display, pressed.keycode, False, CurrentTime);
        }
        for (unsigned keycode = 0; keycode < m_scanPressed.size(); ++keycode) {
            if (m_scanPressed.test(keycode)) XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        }
        for (const Spare& spare : m_spares) Unbind(spare.keycode);
        XSync(m_display, False);
    }
    m_pressed.clear();
    m_scanPressed.reset();
    m_spares.clear();
    X11CloseDisplay(m_display, m_broken);
    m_display = nullptr;
}

bool XInjector::Open(const char* displayName) {
    if (m_display && m_broken) Close();
    if (m_display) return true;
    int major = XkbMajorVersion, minor = XkbMinorVersion, opcode = 0, event = 0, error = 0;
    Display* display = XkbOpenDisplay(displayName, &event, &error, &major, &minor, &opcode);
    if (!display) return false;
    // Xkb alone is not enough, since every event goes out through XTest. The version variables are
    // merely reused here.
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return false;
    }
    X11IgnoreErrors(display);
    // The handler keeps this pointer, so the object must stay at its address while the display is
    // open.
    XSetIOErrorExitHandler(display, ConnectionBroken, this);
    m_display = display;
    m_broken = false;
    return true;
}

KeyboardSnapshot XInjector::Snapshot() {
    XkbStateRec state{};
    XkbGetState(m_display, XkbUseCoreKbd, &state);
    KeyboardSnapshot snapshot;
    snapshot.baseMods = state.base_mods;
    snapshot.latchedMods = state.latched_mods;
    snapshot.lockedMods = state.locked_mods;
    snapshot.effectiveMods = state.mods;
    snapshot.group = state.group;
    // Kept apart from the effective group, because Execute has to restore the lock and not a group
    // that was only latched or held.
    snapshot.lockedGroup = state.locked_group;
    return snapshot;
}

ModifierState XInjector::Modifiers() {
    if (!m_display) return {};
    const unsigned mods = Snapshot().effectiveMods;
    return ModifierState{(mods & ControlMask) != 0, (mods & Mod1Mask) != 0, (mods & ShiftMask) != 0};
}

std::vector<KeyCode> XInjector::HeldKeysWithMods(XkbDescPtr xkb, unsigned mods) {
    char keys[32];
    XQueryKeymap(m_display, keys);
    std::vector<KeyCode> held;
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        // The server returns one bit per keycode: keycode 50 is bit 2 of byte 6.
        const bool down = (keys[keycode / 8] >> (keycode % 8)) & 1;
        if (down && (xkb->map->modmap[keycode] & mods)) held.push_back(static_cast<KeyCode>(keycode));
    }
    return held;
}

// Switches level and group for the one key press, then puts back the
// modifiers and group the viewer had, so its own held keys stay in force.
void XInjector::Execute(XkbDescPtr xkb, const KeyPlan& plan, const KeyboardSnapshot& state) {
    const unsigned removeLocked = plan.removeMods & state.lockedMods;
    // Locks are undone by a request, but a held modifier goes away only when its key is released,
    // so the two are treated separately.
    const unsigned removeHeld = plan.removeMods & ~state.lockedMods;
    const std::vector<KeyCode> held = removeHeld ? HeldKeysWithMods(xkb, removeHeld) : std::vector<KeyCode>();
    for (const KeyCode keycode : held) XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
    if (removeLocked) XkbLockModifiers(m_display, XkbUseCoreKbd, removeLocked, 0);
    // Locking sets the modifiers without needing to know a key that produces them.
    if (plan.addMods) XkbLockModifiers(m_display, XkbUseCoreKbd, plan.addMods, plan.addMods);
    if (plan.group >= 0) XkbLockGroup(m_display, XkbUseCoreKbd, plan.group);

    // Only the press is sent here. Applications translate it with the modifiers and group in the
    // event, so these can be restored straight after; Release later needs just the keycode.
    XTestFakeKeyEvent(m_display, plan.keycode, True, CurrentTime);

    if (plan.group >= 0) XkbLockGroup(m_display, XkbUseCoreKbd, state.lockedGroup);
    // Puts the added bits back to their earlier lock state, which clears those that were not
    // locked before.
    if (plan.addMods) XkbLockModifiers(m_display, XkbUseCoreKbd, plan.addMods, state.lockedMods & plan.addMods);
    if (removeLocked) XkbLockModifiers(m_display, XkbUseCoreKbd, removeLocked, removeLocked);
    for (const KeyCode keycode : held) XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
}

// Returns the slot holding keysym, binding it first if necessary. Null means that no keycode is
// free and every spare is held down.
XInjector::Spare* XInjector::BindSpare(XkbDescPtr xkb, KeySym keysym) {
    for (Spare& spare : m_spares) {
        if (spare.keysym == keysym) return &spare;
    }
    auto isSpare = [&](int keycode) {
        for (const Spare& spare : m_spares) {
            if (spare.keycode == keycode) return true;
        }
        return false;
    };
    KeyCode chosen = 0;
    // Searches from the top for a keycode without symbols that is not already a spare.
    for (int keycode = xkb->max_key_code; keycode >= xkb->min_key_code && chosen == 0; --keycode) {
        if (XkbKeyNumSyms(xkb, keycode) == 0 && !isSpare(keycode)) chosen = static_cast<KeyCode>(keycode);
    }
    Spare* slot = nullptr;
    if (chosen == 0) {
        // Every free keycode carries a recent keysym: take the one released longest ago.
        for (Spare& spare : m_spares) {
            // A spare that is down is never taken over, as its release would then belong to
            // another keysym.
            if (!spare.down && (!slot || spare.released < slot->released)) slot = &spare;
        }
        if (!slot) return nullptr;
        chosen = slot->keycode;
    } else {
        slot = &m_spares.emplace_back();
    }
    KeySym symbols[2] = {keysym, keysym};  // the same on both levels: Shift does not matter
    XChangeKeyboardMapping(m_display, chosen, 2, symbols, 1);
    // The server must have the new mapping before the key event that relies on it.
    XSync(m_display, False);
    *slot = Spare{keysym, chosen, false, {}};
    return slot;
}

// Sends no XSync; both callers do that once after their loop.
void XInjector::Unbind(KeyCode keycode) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(m_display, keycode, 2, none, 1);
}

// Unbinds spares whose hold time is over, or all idle ones when forced, and returns when the next
// falls due. The hold exists because applications look a keycode up only when they handle the
// event, which may be after the release. Nullopt means nothing idle is left, and the helper thread
// then sleeps until woken.
std::optional<std::chrono::steady_clock::time_point> XInjector::FreeIdleSpares(bool force) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    bool changed = false;
    for (auto spare = m_spares.begin(); spare != m_spares.end();) {
        const auto due = spare->released + kSpareHold;
        if (!spare->down && (force || due <= now)) {
            Unbind(spare->keycode);
            spare = m_spares.erase(spare);
            changed = true;
            // erase already gave the next element, so the increment below must be skipped.
            continue;
        }
        if (!spare->down && (!next || due < *next)) next = due;
        ++spare;
    }
    if (changed) XSync(m_display, False);
    return next;
}

// Whether X has a name for keysym. Unicode keysyms all have one; asking
// XKeysymToString about them would allocate a name nobody can free.
static bool HasName(KeySym keysym) {
    // These are code points plus 0x01000000: 0x010020AC is U+20AC, the euro sign.
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return true;
    return XKeysymToString(keysym) != nullptr;
}

bool XInjector::Press(KeySym keysym, KeyCode fallbackKeycode) {
    // Fetched for every press, since the layout may have been switched and spares change the map
    // too.
    XkbHandle xkb(XkbGetMap(m_display, XkbAllClientInfoMask, XkbUseCoreKbd));
    if (!xkb) return false;
    const KeyboardSnapshot state = Snapshot();
    std::optional<KeyPlan> plan = keysym != NoSymbol ? PlanKeysym(xkb.get(), keysym, state) : std::nullopt;
    bool spare = false;
    // A keysym without a name is nothing an application could look up:
    // binding it to a key would only type an unknown key.
    if (!plan && keysym != NoSymbol && HasName(keysym)) {
        if (Spare* bound = BindSpare(xkb.get(), keysym)) {
            // A fresh slot has no release time yet and would look long overdue to FreeIdleSpares.
            // The caller's lock keeps the helper thread out until it is marked down.
            bound->down = true;
            // Group -1 means no switch. No modifiers are needed either, since both levels carry
            // the keysym.
            plan = KeyPlan{bound->keycode, -1, 0, 0, 0};
            spare = true;
        }
    }
    // The last resort sends the bare keycode, so the loaded layout and current modifiers decide
    // what it types.
    if (!plan && fallbackKeycode != 0) plan = KeyPlan{fallbackKeycode, -1, 0, 0, 0};
    if (!plan) return false;
    Execute(xkb.get(), *plan, state);
    XSync(m_display, False);
    // Release looks the keycode up by keysym instead of planning again, which might pick another
    // key by then.
    m_pressed[keysym] = Pressed{plan->keycode, spare};
    return true;
}

void XInjector::Release(KeySym keysym) {
    const auto found = m_pressed.find(keysym);
    if (found == m_pressed.end()) return;  // never pressed through us: nothing to let go
    XTestFakeKeyEvent(m_display, found->second.keycode, False, CurrentTime);
    XSync(m_display, False);
    if (found->second.spare) {
        for (Spare& spare : m_spares) {
            if (spare.keycode == found->second.keycode) {
                spare.down = false;
                // The hold time runs from the release, not from the binding.
                spare.released = std::chrono::steady_clock::now();
            }
        }
    }
    m_pressed.erase(found);
}

bool XInjector::Key(KeySym keysym, KeyCode fallbackKeycode, bool press) {
    if (!m_display) return false;
    if (press) return Press(keysym, fallbackKeycode);
    Release(keysym);
    // Also true when the key was not down through us; only a press can fail.
    return true;
}

// Desktop button 1 is the primary (X logical 1), 2 the secondary (logical
// 3), 3 the middle one (logical 2). XTest takes physical buttons, which the
// server maps through the pointer mapping; inject the one that maps to the
// wanted logical button.
unsigned XInjector::PhysicalButton(unsigned logical) {
    unsigned char map[256];
    const int count = XGetPointerMapping(m_display, map, sizeof map);
    // With a left-handed mapping of 3, 2, 1, logical button 1 is found at index 2, so physical
    // button 3 is pressed. If no button maps to the wanted one, its own number is used.
    for (int index = 0; index < count; ++index) {
        if (map[index] == logical) return static_cast<unsigned>(index + 1);
    }
    return logical;
}

void XInjector::Pointer(uint32_t flags, int x, int y) {
    if (!m_display) return;
    // Motion goes first, so buttons in the same call act at the new position.
    if (flags & 0x01) {
        // The same height the server turned the viewer's y with.
        XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, CurrentScreenHeight() - y, CurrentTime);
    }
    struct Transition {
        uint32_t flag;
        unsigned logical;
        bool press;
    };
    // Buttons 4 to 8 (the wheels and the back button) are X's own numbers.
    static constexpr Transition transitions[] = {
        {0x02, 1, true},    {0x04, 1, false},   {0x08, 3, true},    {0x10, 3, false},
        {0x20, 2, true},    {0x40, 2, false},   {0x80, 4, true},    {0x100, 4, false},
        {0x200, 5, true},   {0x400, 5, false},  {0x800, 6, true},   {0x1000, 6, false},
        {0x2000, 7, true},  {0x4000, 7, false}, {0x8000, 8, true},  {0x10000, 8, false}};
    // Each down comes before its up in the table, so flags 0x06 make a full click of button 1.
    for (const Transition& transition : transitions) {
        if (flags & transition.flag) {
            XTestFakeButtonEvent(m_display, PhysicalButton(transition.logical), transition.press, CurrentTime);
        }
    }
    XSync(m_display, False);
}

}  // namespace quirnhk
