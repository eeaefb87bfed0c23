// The bindings to the hook library and the process-wide state of injection.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "hooks/quirnhooks.h"
#include "hooks/quirnhk.h"
#include "platform/display.h"
#include "platform/module.h"

namespace {

// A pointer stays null until it is bound, and stays null if the library lacks that export. Each
// call through one is therefore preceded by a null check, so a missing export disables its own
// operation and not the whole library.
struct HookLibrary {
    void* module = nullptr;
    QX_SetHooksPropsFn setHooksProps = nullptr;
    QX_InputHookFn inputHook = nullptr;
    QX_SendMsgHookFn sendMsgHook = nullptr;
    QX_SetHMQFn setHMQ = nullptr;
    QX_UnSetHMQFn unSetHMQ = nullptr;
    QX_mouse_eventFn mouseEvent = nullptr;
    QX_keyb_eventFn keybEvent = nullptr;
    QX_keysym_eventFn keysymEvent = nullptr;  // optional: keys beyond the virtual keys
    QX_scancode_eventFn scanCodeEvent = nullptr;  // optional: keys by their place
};

HookLibrary hookLibrary;
// Set and cleared only by the desktop thread; the injection paths only read it.
std::atomic<bool> hooksInstalled{false};
// Plain integers, unlike the flag above: SetHooks fills them before it raises the flag, and
// UnSetHooks zeroes them after the flag is down.
uint32_t drawRectAtom = 0;
uint32_t mouseAtom = 0;
uint32_t deferredAtom = 0;

const char* const DrawRectAtomName = "QUIRN.Update.DrawRect";
const char* const MouseAtomName = "QUIRN.Update.Mouse";
const char* const DeferredAtomName = "QUIRNHooks.Deferred.UpdateMessage";

template <typename Function>
void Bind(Function& target, const char* name) {
    // dlsym yields null for an unknown name, which is stored as it is; LoadHookLibrary still
    // returns true then.
    target = reinterpret_cast<Function>(dlsym(hookLibrary.module, name));
}

}  // namespace

int16_t QuirnScreenHeight() { return int16_t(CurrentScreenHeight()); }
uint32_t QuirnAnchor() { return 1; }

bool LoadHookLibrary() {
    hookLibrary.module = OpenProgramModule("libquirnhk.so");
    if (!hookLibrary.module) return false;
    Bind(hookLibrary.setHooksProps, "QX_SetHooksProps");
    Bind(hookLibrary.inputHook, "QX_InputHook");
    Bind(hookLibrary.sendMsgHook, "QX_SendMsgHook");
    Bind(hookLibrary.setHMQ, "QX_SetHMQ");
    Bind(hookLibrary.unSetHMQ, "QX_UnSetHMQ");
    Bind(hookLibrary.mouseEvent, "QX_mouse_event");
    Bind(hookLibrary.keybEvent, "QX_keyb_event");
    Bind(hookLibrary.keysymEvent, "QX_keysym_event");
    Bind(hookLibrary.scanCodeEvent, "QX_scancode_event");
    return true;
}

void FreeHookLibrary() {
    if (!hookLibrary.module) return;
    dlclose(hookLibrary.module);
    // After dlclose the old addresses may point at unmapped code, so all of them go back to null
    // together with the module. Release the hooks before this: afterwards ReleaseHooks can clear
    // the flag but no longer reach the library.
    hookLibrary = HookLibrary{};
}

bool HooksInstalled() { return hooksInstalled.load(); }
uint32_t DrawRectAtom() { return drawRectAtom; }
uint32_t MouseAtom() { return mouseAtom; }
uint32_t DeferredAtom() { return deferredAtom; }

void SetHooks(pm::HMQ queue, bool useTimer, bool useDeferred) {
    // A second call while installed changes nothing, so the first queue and settings stay until
    // the hooks are released.
    if (hooksInstalled.load() || !hookLibrary.setHooksProps || !hookLibrary.setHMQ) return;
    drawRectAtom = pm::WinAddAtom(DrawRectAtomName);
    mouseAtom = pm::WinAddAtom(MouseAtomName);
    deferredAtom = pm::WinAddAtom(DeferredAtomName);
    // The message numbers go in before the queue, because reporting can begin as soon as the queue
    // is set.
    hookLibrary.setHooksProps(drawRectAtom, mouseAtom, deferredAtom, useTimer ? 1 : 0, useDeferred ? 1 : 0);
    // There are no system-wide hooks to install on X11: the library watches
    // the display itself from QX_SetHMQ on.
    hookLibrary.setHMQ(queue);
    hooksInstalled.store(true);
}

void ReleaseHooks() {
    // The exchange lets one caller through, so a repeated release does nothing. The flag falls
    // before the queue is unset, and injections that check it from then on are dropped.
    if (!hooksInstalled.exchange(false)) return;
    if (hookLibrary.unSetHMQ) hookLibrary.unSetHMQ();
}

void UnSetHooks() {
    if (!hooksInstalled.load()) return;
    // Reporting stops first, while the atoms it posts with still exist.
    ReleaseHooks();
    pm::WinDeleteAtom(drawRectAtom);
    pm::WinDeleteAtom(mouseAtom);
    pm::WinDeleteAtom(deferredAtom);
    drawRectAtom = mouseAtom = deferredAtom = 0;
}

void HookMouseEvent(uint32_t anchor, uint32_t flags, int32_t x, int32_t y) {
    if (hooksInstalled.load() && hookLibrary.mouseEvent) hookLibrary.mouseEvent(anchor, flags, x, y);
}

void HookKeybEvent(uint32_t anchor, uint32_t virtualKey, uint32_t character, uint32_t flags) {
    // Only the low bytes are passed on: a virtual key of 0x141 arrives as 0x41.
    if (hooksInstalled.load() && hookLibrary.keybEvent)
        hookLibrary.keybEvent(anchor, virtualKey & 0xFF, character & 0xFF, flags);
}

bool HookKeysymEvent(uint32_t anchor, uint32_t keysym, uint32_t flags) {
    // Without the hooks the event is dropped like every other one, and that
    // is no fault of the keysym.
    if (!hooksInstalled.load() || !hookLibrary.keysymEvent) return true;
    return hookLibrary.keysymEvent(anchor, keysym, flags) != 0;
}

bool HookScanCodeEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, uint32_t flags) {
    // False here, where HookKeysymEvent gives true: the caller turns to the keysym, and without
    // hooks that call drops the event and ends the matter.
    if (!hooksInstalled.load() || !hookLibrary.scanCodeEvent) return false;
    return hookLibrary.scanCodeEvent(anchor, scanCode, keysym, flags) != 0;
}
