// Change-notification side of the hook library (exports 1-5). From QX_SetHMQ
// to QX_UnSetHMQ a thread of the library watches the whole screen on an X
// connection of its own: every damaged area becomes a draw-rectangle message
// and every new cursor shape a pointer message in the target queue. A post
// that fails means the queue is gone, so the target is forgotten until the
// next QX_SetHMQ.
//
// X reports every drawing's rectangles in its damage events themselves, so
// hearing of a change costs no request: the areas of all events read in one
// wake-up go to the queue together.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "hooks/quirnhk.h"
#include "platform/x11errors.h"
#include "platform/pmwin.h"

namespace {

// Above this many rectangles in one wake-up, their bounding box is posted
// instead, so a busy screen cannot flood the desktop thread's queue.
constexpr size_t maxRectanglesPerReport = 32;
// The X server still gathers the reported areas into the damage object's
// region, which only a subtraction empties; it is emptied after this many
// reports, so that region stays small.
constexpr int reportsPerSubtraction = 16;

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
pm::QMSG DrawMessage(uint32_t atom, int x, int y, int width, int height) {
    pm::QMSG message;
    message.msg = atom;
    message.mp1 = PackPoint(x, y);
    message.mp2 = PackPoint(x + width, y + height);
    return message;
}

void PostAreas(const std::vector<XRectangle>& areas, std::vector<pm::QMSG>& messages) {
    uint32_t queue = shared.targetQueue.load();
    const uint32_t atom = shared.drawAtom.load();
    if (queue == 0 || atom == 0 || areas.empty()) return;
    messages.clear();
    for (const XRectangle& area : areas) messages.push_back(DrawMessage(atom, area.x, area.y, area.width, area.height));
    if (!pm::WinPostQueueMsgs(queue, messages.data(), messages.size()))
        shared.targetQueue.compare_exchange_strong(queue, 0);
}

bool Contains(const XRectangle& outer, const XRectangle& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Two rectangles that span the same rows and overlap or touch across them
// (or the same columns, up and down) are one rectangle.
bool Joins(const XRectangle& one, const XRectangle& other) {
    if (one.y == other.y && one.height == other.height)
        return one.x <= other.x + other.width && other.x <= one.x + one.width;
    if (one.x == other.x && one.width == other.width)
        return one.y <= other.y + other.height && other.y <= one.y + one.height;
    return false;
}

XRectangle Union(const XRectangle& one, const XRectangle& other) {
    const int left = std::min(one.x, other.x), top = std::min(one.y, other.y);
    const int right = std::max(one.x + one.width, other.x + other.width);
    const int bottom = std::max(one.y + one.height, other.y + other.height);
    return XRectangle{short(left), short(top), (unsigned short)(right - left), (unsigned short)(bottom - top)};
}

// Adds a drawing's area to those of the wake-up. Repeated drawing of one
// place, and the pieces of a line of text, end up as one rectangle, where
// the X server's own region would have merged them.
void AddArea(std::vector<XRectangle>& areas, const XRectangle& area) {
    if (area.width == 0 || area.height == 0) return;
    for (XRectangle& kept : areas) {
        if (Contains(kept, area)) return;
        if (Contains(area, kept) || Joins(kept, area)) {
            kept = Union(kept, area);
            return;
        }
    }
    areas.push_back(area);
    // Their bounding box stands for too many, which also keeps this loop short.
    if (areas.size() > maxRectanglesPerReport) {
        XRectangle bounds = areas[0];
        for (const XRectangle& kept : areas) bounds = Union(bounds, kept);
        areas.assign(1, bounds);
    }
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
        // Raw rectangles: each drawing is reported after X has done it, with
        // its area, whatever was reported before; no event waits for a
        // request of ours, so none can be missed between two of them.
        const Damage damage = XDamageCreate(display, root, XDamageReportRawRectangles);
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
        XFlush(display);
        std::vector<XRectangle> areas;
        std::vector<pm::QMSG> messages;
        int reports = 0;
        // The set-up's replies may have brought events along.
        bool flushed = true;
        while (!m_stop && !m_lost) {
            uint32_t cursor = 0;
            areas.clear();
            // The events in hand are taken without a read each: the wait
            // below reads once for all that arrived.
            while (!m_lost && XEventsQueued(display, QueuedAlready) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == damageEvent + XDamageNotify)
                    AddArea(areas, reinterpret_cast<XDamageNotifyEvent&>(event).area);
                else if (event.type == fixesEvent + XFixesCursorNotify)
                    cursor = uint32_t(reinterpret_cast<XFixesCursorNotifyEvent&>(event).cursor_serial);
            }
            if (!areas.empty() && !m_lost) {
                PostAreas(areas, messages);
                if (++reports == reportsPerSubtraction) {
                    reports = 0;
                    XDamageSubtract(display, damage, None, None);
                    XFlush(display);
                    flushed = true;
                }
            }
            // Every frame of an animated cursor is a new shape; only the
            // latest of a batch matters.
            if (cursor != 0) ReportPointerShape(cursor);
            if (!m_lost) WaitForEvents(display, std::exchange(flushed, false));
        }
        if (!m_lost) XDamageDestroy(display, damage);
    }

    // Returns with the events that arrived read into the queue. Events in
    // the socket wake the poll; a flush may have read some off it first
    // (the connection reads while it waits to write), and those are looked
    // for with one read before waiting. The loop asks X for nothing that
    // has a reply, so no event can wait behind one.
    void WaitForEvents(Display* display, bool flushed) {
        if (XEventsQueued(display, flushed ? QueuedAfterReading : QueuedAlready) > 0) return;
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
