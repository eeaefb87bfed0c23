// Change-notification side of the hook library (exports 1-5). From QX_SetHMQ
// to QX_UnSetHMQ a thread of the library watches the whole screen on an X
// connection of its own: every damaged area becomes a draw-rectangle message
// and every new cursor shape a pointer message in the target queue. A post
// that fails means the queue is gone, so the target is forgotten until the
// next QX_SetHMQ.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "hooks/quirnhk.h"
#include "platform/x11errors.h"
#include "platform/pmwin.h"

namespace {

// Above this many rectangles in one damage report, their bounding box is
// posted instead, so a busy screen cannot flood the desktop thread's queue.
constexpr int maxRectanglesPerReport = 32;

struct SharedState {
    std::atomic<uint32_t> drawAtom{0};
    std::atomic<uint32_t> pointerAtom{0};
    std::atomic<uint32_t> deferredAtom{0};
    std::atomic<uint32_t> useTimer{1};
    std::atomic<uint32_t> useDeferred{0};
    std::atomic<uint32_t> lastPointer{0};
    std::atomic<uint32_t> targetQueue{0};
};

SharedState shared;

pm::MPARAM PackPoint(int x, int y) {
    return pm::MPARAM(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16);
}

void PostToTarget(uint32_t message, pm::MPARAM first, pm::MPARAM second) {
    uint32_t queue = shared.targetQueue.load();
    if (queue == 0 || message == 0) return;
    if (!pm::WinPostQueueMsg(queue, message, first, second)) shared.targetQueue.compare_exchange_strong(queue, 0);
}

// Damage arrives in X coordinates, which are the framebuffer's (origin
// top-left): x1 = left, y1 = H - top in desktop terms is simply the row.
void ReportRectangle(int x, int y, int width, int height) {
    PostToTarget(shared.drawAtom.load(), PackPoint(x, y), PackPoint(x + width, y + height));
}

void ReportPointerShape(uint32_t serial) {
    if (serial == shared.lastPointer.load()) return;
    shared.lastPointer = serial;
    PostToTarget(shared.pointerAtom.load(), pm::MPARAM(serial), 0);
}

class ScreenWatcher {
public:
    // The connection is opened before QX_SetHMQ returns, so a server that
    // goes away later always meets the exit handler installed here.
    ScreenWatcher() : m_wake(eventfd(0, EFD_CLOEXEC)) {
        m_display = XOpenDisplay(nullptr);
        if (m_display) {
            // The process-wide error handlers belong to the platform library:
            // a handler of ours would dangle once this library is unloaded.
            X11IgnoreErrors(m_display);
            XSetIOErrorExitHandler(m_display, ConnectionBroken, this);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~ScreenWatcher() {
        m_stop = true;
        uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) {
        }
        m_thread.join();
        close(m_wake);
    }

private:
    static void ConnectionBroken(Display*, void* data) { static_cast<ScreenWatcher*>(data)->m_lost = true; }

    void Run() {
        Display* display = m_display;
        if (!display) return;
        Watch(display);
        X11CloseDisplay(display, m_lost);
    }

    void Watch(Display* display) {
        int damageEvent = 0, fixesEvent = 0, error = 0, major = 5, minor = 0;
        if (!XFixesQueryExtension(display, &fixesEvent, &error) || !XDamageQueryExtension(display, &damageEvent, &error))
            return;
        XFixesQueryVersion(display, &major, &minor);
        major = 1, minor = 1;
        XDamageQueryVersion(display, &major, &minor);
        const Window root = DefaultRootWindow(display);
        const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
        const XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
        XFlush(display);
        while (!m_stop && !m_lost) {
            bool damaged = false;
            uint32_t cursor = 0;
            // The events in hand are taken without a read each: the wait
            // below reads once for all that arrived.
            while (!m_lost && XEventsQueued(display, QueuedAlready) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == damageEvent + XDamageNotify)
                    damaged = true;
                else if (event.type == fixesEvent + XFixesCursorNotify)
                    cursor = uint32_t(reinterpret_cast<XFixesCursorNotifyEvent&>(event).cursor_serial);
            }
            if (damaged && !m_lost) ReportDamage(display, damage, parts);
            // Every frame of an animated cursor is a new shape; only the
            // latest of a batch matters.
            if (cursor != 0) ReportPointerShape(cursor);
            if (!m_lost) WaitForEvents(display);
        }
        if (!m_lost) {
            XDamageDestroy(display, damage);
            XFixesDestroyRegion(display, parts);
        }
    }

    void ReportDamage(Display* display, Damage damage, XserverRegion parts) {
        XDamageSubtract(display, damage, None, parts);
        int count = 0;
        XRectangle bounds{};
        XRectangle* rects = XFixesFetchRegionAndBounds(display, parts, &count, &bounds);
        if (!rects) return;
        if (count > maxRectanglesPerReport) {
            ReportRectangle(bounds.x, bounds.y, bounds.width, bounds.height);
        } else {
            for (int i = 0; i < count; ++i) ReportRectangle(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        }
        XFree(rects);
    }

    // Returns with the events that arrived read into the queue. One read
    // first: events that came in with a reply may sit unread behind it,
    // where waiting on the socket would not see them. Nothing is left to
    // flush: the only requests of this loop end in a round trip.
    void WaitForEvents(Display* display) {
        if (XEventsQueued(display, QueuedAfterReading) > 0) return;
        pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(watched, 2, 1000) > 0 && (watched[0].revents & POLLIN) != 0 && !m_lost)
            XEventsQueued(display, QueuedAfterReading);
    }

    int m_wake;
    Display* m_display = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lost{false};
    std::thread m_thread;
};

std::mutex watcherLock;
ScreenWatcher* watcher = nullptr;

}  // namespace

uint32_t quirnhk::TargetQueue() { return shared.targetQueue.load(); }

QUIRNHK_EXPORT void QX_SetHooksProps(uint32_t drawAtom, uint32_t pointerAtom, uint32_t deferredAtom,
                                     uint32_t useTimer, uint32_t useDeferred) {
    shared.lastPointer = 0;
    shared.targetQueue = 0;
    shared.drawAtom = drawAtom;
    shared.pointerAtom = pointerAtom;
    shared.deferredAtom = deferredAtom;
    // Timer and deferred notifications have no X11 counterpart: damage is
    // reported after the drawing, wherever it came from. Kept for the record.
    shared.useTimer = useTimer;
    shared.useDeferred = useDeferred;
}

QUIRNHK_EXPORT int QX_InputHook(uint32_t, void*) { return 0; }
QUIRNHK_EXPORT void QX_SendMsgHook(uint32_t, void*) {}

QUIRNHK_EXPORT void QX_SetHMQ(uint32_t queue) {
    std::lock_guard held(watcherLock);
    shared.targetQueue = queue;
    shared.lastPointer = 0;
    if (!watcher) watcher = new ScreenWatcher;
}

QUIRNHK_EXPORT void QX_UnSetHMQ(void) {
    std::lock_guard held(watcherLock);
    shared.targetQueue = 0;
    delete watcher;
    watcher = nullptr;
}
