#include "platform/pmwin.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace pm {
namespace {

// A repeating timer; due is an absolute time on the WinMonotonicMs clock.
struct Timer {
    HWND window;
    ULONG id;
    ULONG interval;
    uint64_t due;
};

// The lock guards messages and timers. A thread blocked in WinGetMsg or WinWaitMsg sleeps on
// arrived, while eventFd lets a poll loop notice posted messages.
struct Queue {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<QMSG> messages;
    std::vector<Timer> timers;
    int eventFd = -1;
};

// windowWords is a size in bytes, despite its name; WinCreateWindow rounds it up to whole
// pointers.
struct WindowClass {
    WindowProc procedure = nullptr;
    int windowWords = 0;
};

// The procedure is copied from the class at creation, so registering the class again does not
// affect existing windows.
struct Window {
    HMQ queue = 0;
    WindowProc procedure = nullptr;
    std::vector<uintptr_t> words;
};

struct Atom {
    ULONG value;
    int references;
};

// One lock guards the tables; each queue has its own lock for its messages.
// The table lock is never held while a queue lock is taken the other way round.
std::mutex tableLock;
// Shared ownership lets a poster go on using a queue that leaves the table after the lookup.
std::map<HMQ, std::shared_ptr<Queue>> queues;
std::map<std::string, WindowClass> classes;
std::map<HWND, Window> windows;
std::map<std::string, Atom> atoms;
HMQ nextQueue = 1;
HWND nextWindow = 0x80000001;
ULONG nextAtom = ATOM_FIRST;
thread_local HMQ currentQueue = 0;

// The table lock is released on return, before the caller takes the queue's own lock, so the two
// are not held together.
std::shared_ptr<Queue> FindQueue(HMQ queue) {
    std::lock_guard guard(tableLock);
    auto found = queues.find(queue);
    return found == queues.end() ? nullptr : found->second;
}

void Signal(Queue& queue) {
    uint64_t one = 1;
    // The write can fail when the counter is full, but then the descriptor is readable anyway.
    ssize_t written = write(queue.eventFd, &one, sizeof one);
    (void)written;
    queue.arrived.notify_all();
}

void ClearSignal(Queue& queue) {
    uint64_t count;
    // One read resets the counter to zero however many posts raised it. The descriptor is
    // non-blocking, so reading a zero counter returns at once, as happens after a message that
    // came from a timer and raised no signal.
    ssize_t got = read(queue.eventFd, &count, sizeof count);
    (void)got;
}

bool TimerPending(const Queue& queue, const Timer& timer) {
    return std::any_of(queue.messages.begin(), queue.messages.end(), [&](const QMSG& m) {
        return m.msg == WM_TIMER && m.hwnd == timer.window && m.mp1 == timer.id;
    });
}

// Posts WM_TIMER for every due timer; like the native system, a timer that is
// already waiting in the queue is not posted twice.
void FireTimers(Queue& queue, uint64_t now) {
    for (Timer& timer : queue.timers) {
        if (timer.due > now) continue;
        // Counted from now, not from the missed time, so late periods are not made up: with
        // interval 100 and due 1000, a check at 1350 posts one message and sets due to 1450.
        timer.due = now + timer.interval;
        if (!TimerPending(queue, timer))
            queue.messages.push_back(QMSG{timer.window, WM_TIMER, timer.id, 0, now});
    }
}

// Gives -1 without timers and 0 for an overdue one. At 1000, timers due at 1040 and 1100 give 40.
int MsUntilNextTimer(const Queue& queue, uint64_t now) {
    int wait = -1;
    for (const Timer& timer : queue.timers) {
        int left = timer.due > now ? int(timer.due - now) : 0;
        if (wait < 0 || left < wait) wait = left;
    }
    return wait;
}

// Call with the queue lock held. Due timers are added behind the messages already waiting.
bool TakeMessage(Queue& queue, QMSG& message, bool remove) {
    FireTimers(queue, WinMonotonicMs());
    if (queue.messages.empty()) return false;
    message = queue.messages.front();
    if (remove) {
        queue.messages.pop_front();
        // The descriptor stays readable until the last message is taken, so a poll loop does not
        // miss the rest.
        if (queue.messages.empty()) ClearSignal(queue);
    }
    return true;
}

// Waits on the queue's condition until a message or a timer is due, or the
// time-out (in ms, -1 = none) expires. Called with the queue lock held.
bool WaitReady(Queue& queue, std::unique_lock<std::mutex>& held, int timeoutMs) {
    const uint64_t start = WinMonotonicMs();
    // Each wake-up recalculates everything, since it may be spurious or come from a newly started
    // timer.
    for (;;) {
        const uint64_t now = WinMonotonicMs();
        FireTimers(queue, now);
        if (!queue.messages.empty()) return true;
        int wait = MsUntilNextTimer(queue, now);
        if (timeoutMs >= 0) {
            // The difference is signed so that a passed deadline turns negative: start 1000,
            // time-out 50 and now 1060 give -10, which ends the wait.
            int left = int(int64_t(start + timeoutMs) - int64_t(now));
            if (left <= 0) return false;
            if (wait < 0 || left < wait) wait = left;
        }
        if (wait < 0)
            queue.arrived.wait(held);
        else
            queue.arrived.wait_for(held, std::chrono::milliseconds(wait));
    }
}

}  // namespace

uint64_t WinMonotonicMs() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so timers keep their intervals.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A thread can have one queue; a second call returns 0 until the first is destroyed.
HMQ WinCreateMsgQueue() {
    if (currentQueue) return 0;
    auto queue = std::make_shared<Queue>();
    queue->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->eventFd < 0) return 0;
    std::lock_guard guard(tableLock);
    HMQ handle = nextQueue++;
    queues[handle] = queue;
    currentQueue = handle;
    return handle;
}

// Call it on the queue's own thread, because currentQueue is thread-local and another thread's
// copy is not cleared here.
bool WinDestroyMsgQueue(HMQ handle) {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard guard(tableLock);
        auto found = queues.find(handle);
        if (found == queues.end()) return false;
        queue = found->second;
        queues.erase(found);
        // The queue's windows go with it and receive no WM_DESTROY.
        std::erase_if(windows, [&](const auto& entry) { return entry.second.queue == handle; });
    }
    if (currentQueue == handle) currentQueue = 0;
    // Pending messages are dropped; the queue object lives on only while a
    // poster still holds it.
    close(queue->eventFd);
    queue->eventFd = -1;
    return true;
}

HMQ WinQueryQueue() { return currentQueue; }

// Due timers do not make the queue's descriptor readable, so a poll loop needs this value as its
// time-out; -1 matches poll's endless wait.
int WinTimerWaitMs(HMQ handle) {
    std::shared_ptr<Queue> queue = FindQueue(handle);
    if (!queue) return -1;
    std::lock_guard guard(queue->lock);
    return MsUntilNextTimer(*queue, WinMonotonicMs());
}

namespace {

bool PostTo(HMQ handle, HWND window, ULONG msg, MPARAM mp1, MPARAM mp2) {
    std::shared_ptr<Queue> queue = FindQueue(handle);
    if (!queue) return false;
    std::lock_guard guard(queue->lock);
    // -1 marks a queue destroyed after FindQueue handed it out.
    if (queue->eventFd < 0) return false;
    queue->messages.push_back(QMSG{window, msg, mp1, mp2, WinMonotonicMs()});
    Signal(*queue);
    return true;
}

// The queue of the thread that created the window; 0 when there is none.
HMQ OwnerOf(HWND window) {
    std::lock_guard guard(tableLock);
    auto found = windows.find(window);
    return found == windows.end() ? 0 : found->second.queue;
}

}  // namespace

bool WinPostQueueMsg(HMQ handle, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return PostTo(handle, 0, msg, mp1, mp2);
}

bool WinPostQueueMsgs(HMQ handle, const QMSG* messages, size_t count) {
    std::shared_ptr<Queue> queue = FindQueue(handle);
    if (!queue) return false;
    std::lock_guard guard(queue->lock);
    if (queue->eventFd < 0) return false;
    const uint64_t now = WinMonotonicMs();
    for (size_t i = 0; i < count; ++i)
        queue->messages.push_back(QMSG{0, messages[i].msg, messages[i].mp1, messages[i].mp2, now});
    if (count > 0) Signal(*queue);
    return true;
}

// Returns false for WM_QUIT, but also when the thread has no queue, and then message is left
// untouched.
bool WinGetMsg(QMSG& message) {
    std::shared_ptr<Queue> queue = FindQueue(currentQueue);
    if (!queue) return false;
    std::unique_lock held(queue->lock);
    // Without a time-out this returns once a message is queued. The lock is still held then, so
    // TakeMessage finds it.
    WaitReady(*queue, held, -1);
    TakeMessage(*queue, message, true);
    return message.msg != WM_QUIT;
}

bool WinPeekMsg(QMSG& message, bool remove) {
    std::shared_ptr<Queue> queue = FindQueue(currentQueue);
    if (!queue) return false;
    std::lock_guard guard(queue->lock);
    return TakeMessage(*queue, message, remove);
}

// Leaves the message in the queue for a later WinGetMsg or WinPeekMsg.
bool WinWaitMsg(int timeoutMs) {
    std::shared_ptr<Queue> queue = FindQueue(currentQueue);
    if (!queue) return false;
    std::unique_lock held(queue->lock);
    return WaitReady(*queue, held, timeoutMs);
}

// The queue keeps ownership of the descriptor and closes it on destruction, so callers must not
// close it.
int WinQueueFd(HMQ handle) {
    std::shared_ptr<Queue> queue = FindQueue(handle);
    return queue ? queue->eventFd : -1;
}

bool WinRegisterClass(const std::string& className, WindowProc procedure, int windowWords) {
    if (!procedure || windowWords < 0) return false;
    std::lock_guard guard(tableLock);
    classes[className] = WindowClass{procedure, windowWords};
    return true;
}

HWND WinCreateWindow(const std::string& className) {
    HWND handle;
    {
        std::lock_guard guard(tableLock);
        auto found = classes.find(className);
        if (!currentQueue || found == classes.end()) return NULLHANDLE;
        handle = nextWindow++;
        // Rounds up to whole slots: 12 bytes with 8-byte pointers give (12 + 7) / 8 = 2. The slots
        // start at zero.
        size_t words = (found->second.windowWords + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
        windows[handle] = Window{currentQueue, found->second.procedure, std::vector<uintptr_t>(words)};
    }
    // Sent after the table lock is released, because the procedure may call window functions that
    // take this non-recursive lock.
    WinSendMsg(handle, WM_CREATE, 0, 0);
    return handle;
}

bool WinDestroyWindow(HWND window) {
    if (!WinIsWindow(window)) return false;
    // The window is still in the table here, so its procedure can read its window words during
    // WM_DESTROY.
    WinSendMsg(window, WM_DESTROY, 0, 0);
    // Must come before the erase; afterwards OwnerOf would return 0 and the timers would stay
    // behind.
    HMQ owner = OwnerOf(window);
    {
        std::lock_guard guard(tableLock);
        // Nothing is left to erase if the window vanished while WM_DESTROY was handled.
        if (windows.erase(window) == 0) return false;
    }
    if (std::shared_ptr<Queue> queue = FindQueue(owner)) {
        std::lock_guard guard(queue->lock);
        std::erase_if(queue->timers, [&](const Timer& t) { return t.window == window; });
    }
    return true;
}

bool WinIsWindow(HWND window) {
    std::lock_guard guard(tableLock);
    return windows.count(window) != 0;
}

bool WinPostMsg(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2) {
    HMQ owner = OwnerOf(window);
    return owner && PostTo(owner, window, msg, mp1, mp2);
}

// Runs the procedure on the calling thread, whichever thread owns the window. An unknown window
// yields 0, which is also what a posted message meets when its window is gone by dispatch.
MRESULT WinSendMsg(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2) {
    WindowProc procedure;
    {
        std::lock_guard guard(tableLock);
        auto found = windows.find(window);
        if (found == windows.end()) return 0;
        procedure = found->second.procedure;
    }
    return procedure(window, msg, mp1, mp2);
}

MRESULT WinDispatchMsg(const QMSG& message) {
    // Messages posted to a queue rather than a window carry no handle and have no procedure to
    // reach.
    if (message.hwnd == NULLHANDLE) return 0;
    return WinSendMsg(message.hwnd, message.msg, message.mp1, message.mp2);
}

MRESULT WinDefWindowProc(HWND window, ULONG msg, MPARAM, MPARAM) {
    // Ends the owner's message loop, because WinGetMsg returns false for WM_QUIT. The window
    // itself is not destroyed.
    if (msg == WM_CLOSE) WinPostQueueMsg(OwnerOf(window), WM_QUIT, 0, 0);
    return 0;
}

bool WinSetWindowPtr(HWND window, int index, uintptr_t value) {
    std::lock_guard guard(tableLock);
    auto found = windows.find(window);
    // index counts bytes: with 8-byte pointers, 8 selects slot 1. A negative index turns into a
    // huge slot here, but the index test below rejects it.
    size_t slot = size_t(index) / sizeof(uintptr_t);
    if (found == windows.end() || index < 0 || slot >= found->second.words.size()) return false;
    found->second.words[slot] = value;
    return true;
}

uintptr_t WinQueryWindowPtr(HWND window, int index) {
    std::lock_guard guard(tableLock);
    auto found = windows.find(window);
    size_t slot = size_t(index) / sizeof(uintptr_t);
    if (found == windows.end() || index < 0 || slot >= found->second.words.size()) return 0;
    return found->second.words[slot];
}

bool WinStartTimer(HWND window, ULONG id, ULONG intervalMs) {
    std::shared_ptr<Queue> queue = FindQueue(OwnerOf(window));
    if (!queue) return false;
    std::lock_guard guard(queue->lock);
    // Starting an id that is already running replaces it, with the new interval counted from now.
    std::erase_if(queue->timers, [&](const Timer& t) { return t.window == window && t.id == id; });
    queue->timers.push_back(Timer{window, id, intervalMs, WinMonotonicMs() + intervalMs});
    // The owner may be asleep with a later deadline or none, and must work out its wait again.
    queue->arrived.notify_all();
    return true;
}

// A WM_TIMER already in the queue is not withdrawn and can still arrive after this. False means
// that no such timer was running.
bool WinStopTimer(HWND window, ULONG id) {
    std::shared_ptr<Queue> queue = FindQueue(OwnerOf(window));
    if (!queue) return false;
    std::lock_guard guard(queue->lock);
    return std::erase_if(queue->timers, [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

ULONG WinAddAtom(const std::string& name) {
    if (name.empty()) return 0;
    std::lock_guard guard(tableLock);
    auto found = atoms.find(name);
    if (found != atoms.end()) {
        // Adding a name twice returns the same value and raises the count to 2, so two deletes are
        // needed to remove it.
        found->second.references++;
        return found->second.value;
    }
    // Values are not reused after deletion, so the range can run out even when few atoms exist.
    if (nextAtom > ATOM_LAST) return 0;
    ULONG value = nextAtom++;
    atoms[name] = Atom{value, 1};
    return value;
}

// Does not add a reference, so a lookup needs no matching delete.
ULONG WinFindAtom(const std::string& name) {
    std::lock_guard guard(tableLock);
    auto found = atoms.find(name);
    return found == atoms.end() ? 0 : found->second.value;
}

bool WinDeleteAtom(ULONG atom) {
    std::lock_guard guard(tableLock);
    // The map is ordered by name, so finding a value means walking through it.
    for (auto it = atoms.begin(); it != atoms.end(); ++it) {
        if (it->second.value != atom) continue;
        if (--it->second.references == 0) atoms.erase(it);
        return true;
    }
    return false;
}

}  // namespace pm
