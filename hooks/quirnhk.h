// The hook library's exports. quirn never links against libquirnhk.so; it
// loads it by name at start-up and binds these seven symbols with dlsym, so
// the signatures here are the whole contract between the two. The eighth,
// QX_keysym_event, is X's own: it types keys the desktop's virtual keys have
// no room for; quirn works without it (those keys are then dropped). So is
// the ninth, QX_scancode_event, which types keys by their place on the
// keyboard; without it they are typed by keysym.
#pragma once

#include <cstdint>

extern "C" {

// Stores the notification atoms and the two hook options; resets the shared state.
void QX_SetHooksProps(uint32_t drawAtom, uint32_t pointerAtom, uint32_t deferredAtom,
                      uint32_t useTimer, uint32_t useDeferred);
// Kept for the interface: change notification is driven from QX_SetHMQ on X11.
int QX_InputHook(uint32_t anchor, void* queueMessage);
void QX_SendMsgHook(uint32_t anchor, void* sendMessageRecord);
// Starts reporting drawn areas and pointer changes to the given queue.
void QX_SetHMQ(uint32_t queue);
// Stops reporting.
void QX_UnSetHMQ(void);
// Pointer injection: flags 0x01 move, 0x02/0x04 button 1 down/up, 0x08/0x10
// button 2, 0x20/0x40 button 3, and on from 0x80/0x100 the X buttons 4 to 8
// (wheel up, down, left, right, back) in the same down/up pattern; x, y in
// desktop coordinates (origin bottom-left).
uint32_t QX_mouse_event(uint32_t anchor, uint32_t flags, int32_t x, int32_t y);
// Keyboard injection: virtual key and character (low 8 bits), flags bit 0 = released.
uint32_t QX_keyb_event(uint32_t anchor, uint32_t virtualKey, uint32_t character, uint32_t flags);
// Presses (flags bit 0 clear) or releases the key that types an X keysym, in
// whatever layout is loaded. 0 when the display cannot produce the keysym.
uint32_t QX_keysym_event(uint32_t anchor, uint32_t keysym, uint32_t flags);
// Presses (flags bit 0 clear) or releases the key in the place an XT scan
// code names (0xE0-prefixed keys as 0x80 | code), whatever it types in the
// loaded layout; keysym is what the viewer made of the key, which shows its
// lock state. 0 when the code names no key the keymap has, or (a release)
// the key was not pressed this way: the caller then types the keysym.
uint32_t QX_scancode_event(uint32_t anchor, uint32_t scanCode, uint32_t keysym, uint32_t flags);

}

namespace quirnhk {
// The queue notifications go to now: 0 before QX_SetHMQ, after QX_UnSetHMQ,
// and once a post has failed because the queue is gone. Not exported; the
// library's tests link its objects.
uint32_t TargetQueue();
}  // namespace quirnhk

using QX_SetHooksPropsFn = decltype(&QX_SetHooksProps);
using QX_InputHookFn = decltype(&QX_InputHook);
using QX_SendMsgHookFn = decltype(&QX_SendMsgHook);
using QX_SetHMQFn = decltype(&QX_SetHMQ);
using QX_UnSetHMQFn = decltype(&QX_UnSetHMQ);
using QX_mouse_eventFn = decltype(&QX_mouse_event);
using QX_keyb_eventFn = decltype(&QX_keyb_event);
using QX_keysym_eventFn = decltype(&QX_keysym_event);
using QX_scancode_eventFn = decltype(&QX_scancode_event);

#define QUIRNHK_EXPORT extern "C" __attribute__((visibility("default")))
