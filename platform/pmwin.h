// The window-system layer: per-thread message queues, a process-wide window
// table with procedures and window words, timers delivered as WM_TIMER and the
// system atom table. It mirrors the small set of window-manager services the
// rest of QUIRN was designed around, so the server, the desktop thread and the
// hook library can talk through queues and atoms exactly as they would on a
// desktop with a native message system.
//
// Usage:
//   HMQ queue = WinCreateMsgQueue();          // one per thread
//   HWND window = WinCreateWindow("My.Class");
//   WinPostMsg(window, WM_COMMAND, 6, 0);     // from any thread
//   QMSG message;
//   while (WinGetMsg(message)) WinDispatchMsg(message);
//   WinDestroyMsgQueue(queue);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pm {

using HWND = uint32_t;
using HMQ = uint32_t;
using ULONG = uint32_t;
using MPARAM = uintptr_t;
using MRESULT = uintptr_t;

constexpr HWND NULLHANDLE = 0;

constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_DRAWCLIPBOARD = 0x0062;
constexpr ULONG WM_REALIZEPALETTE = 0x0067;
constexpr ULONG WM_SYSCOLORCHANGE = 0x0069;
constexpr ULONG WM_USER = 0x1000;

// Atoms are message numbers taken from this range, so they never collide
// with the fixed messages above or with WM_USER-based private messages.
constexpr ULONG ATOM_FIRST = 0xC000;
constexpr ULONG ATOM_LAST = 0xFFFF;

struct QMSG {
    HWND hwnd = 0;
    ULONG msg = 0;
    MPARAM mp1 = 0;
    MPARAM mp2 = 0;
    uint64_t time = 0;  // milliseconds of a monotonic clock
};

using WindowProc = MRESULT (*)(HWND, ULONG, MPARAM, MPARAM);

// --- message queues (one per thread) ---
HMQ WinCreateMsgQueue();                 // 0 when this thread already has one
bool WinDestroyMsgQueue(HMQ queue);      // destroys its windows too
HMQ WinQueryQueue();                     // the calling thread's queue, or 0
bool WinPostQueueMsg(HMQ queue, ULONG msg, MPARAM mp1, MPARAM mp2);
// Posts messages (their msg, mp1 and mp2) at once: the reader sees all of
// them or none, and is woken once.
bool WinPostQueueMsgs(HMQ queue, const QMSG* messages, size_t count);
bool WinGetMsg(QMSG& message);           // waits; false when WM_QUIT arrives
bool WinPeekMsg(QMSG& message, bool remove);
bool WinWaitMsg(int timeoutMs);          // true when a message is ready; -1 waits forever
int WinQueueFd(HMQ queue);               // eventfd readable while messages are pending

// --- windows ---
bool WinRegisterClass(const std::string& className, WindowProc procedure, int windowWords);
HWND WinCreateWindow(const std::string& className);  // owned by the calling thread's queue
bool WinDestroyWindow(HWND window);
bool WinIsWindow(HWND window);
bool WinPostMsg(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2);  // direct call
MRESULT WinDispatchMsg(const QMSG& message);
MRESULT WinDefWindowProc(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2);
bool WinSetWindowPtr(HWND window, int index, uintptr_t value);
uintptr_t WinQueryWindowPtr(HWND window, int index);

// --- timers: WM_TIMER with the timer id in mp1, posted to the window's queue ---
bool WinStartTimer(HWND window, ULONG id, ULONG intervalMs);
bool WinStopTimer(HWND window, ULONG id);
// Milliseconds until the next timer of the queue is due (0: due now), -1
// without timers. Timers post their WM_TIMER lazily, when the queue is read,
// so a loop that waits on the queue's eventfd wakes itself this much later.
int WinTimerWaitMs(HMQ queue);

// --- the system atom table, shared with the hook library ---
ULONG WinAddAtom(const std::string& name);     // reference counted; 0 on failure
ULONG WinFindAtom(const std::string& name);
bool WinDeleteAtom(ULONG atom);

// Milliseconds of the monotonic clock that message time stamps use.
uint64_t WinMonotonicMs();

}  // namespace pm
