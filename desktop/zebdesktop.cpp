// zebDesktop: screen capture into the local framebuffer, the desktop thread
// that gathers change notifications and polls, and the hidden window that
// receives wake-ups and colour-map changes.
#include "desktop/zebdesktop.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/zebdesktop_internal.h"
#include "desktop/zebkeyboard.h"
#include "hooks/quirnhooks.h"
#include "platform/x11capture.h"
#include "platform/zeblog.h"

namespace {

using zebdesktop_detail::timerIntervalMs;
// How often a desktop with unread changes looks for a waiting viewer.
constexpr int deferredPollMs = 10;
// Changes up to this size on a quiet screen are read without waiting for
// more of the same drawing.
constexpr int64_t quickChangePixels = 128 * 128;
// How long such a change waits for more of its drawing.
constexpr long quickChangeWaitNs = 250 * 1000;
// Any non-zero value: X has no pointer handles, the current cursor image is
// always what gets drawn.
constexpr uint32_t arrowShape = 1;

pm::MPARAM PackPoint(int32_t x, int32_t y) {
    return pm::MPARAM(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16);
}

Rect UnpackRect(pm::MPARAM first, pm::MPARAM second) {
    return Rect(int16_t(first & 0xFFFF), int16_t((first >> 16) & 0xFFFF), int16_t(second & 0xFFFF),
                int16_t((second >> 16) & 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------- host

void zebDesktopHost::InstallHooks(pm::HMQ queue) { SetHooks(queue); }
void zebDesktopHost::RemoveHooks() { UnSetHooks(); }
void zebDesktopHost::ReleaseModifierKeys() { ReleaseModifiers(); }

void zebDesktopHost::DisplayLost() {
    KillAuthClients();
    kill(getpid(), SIGTERM);
}

// ---------------------------------------------------------------- thread

zebDesktopThread::~zebDesktopThread() = default;

bool zebDesktopThread::Init(zebDesktop* desktop, zebDesktopHost* server) {
    m_owner = desktop;
    m_server = server;
    m_start_done = false;
    m_start_signal = std::make_unique<omni_condition>(&m_start_mutex);
    start_undetached();
    omni_mutex_lock held(m_start_mutex);
    while (!m_start_done) m_start_signal->wait();
    return m_start_result;
}

void zebDesktopThread::ReportStart(bool result) {
    omni_mutex_lock held(m_start_mutex);
    m_start_done = true;
    m_start_result = result;
    m_start_signal->signal();
}

void* zebDesktopThread::run_undetached(void*) {
    if (!m_owner->Startup()) {
        // Release what a half-finished start-up built while still on the
        // thread that owns the queue and the X connection.
        m_owner->Shutdown();
        ReportStart(false);
        return nullptr;
    }
    zebDesktop::CycleState state(m_owner->m_bmrect);
    ReportStart(true);
    m_owner->m_running = true;
    m_owner->RunLoop(state);
    m_owner->m_running = false;
    theLog.Print(9, "zebdesktop : quitting desktop server thread\n");
    m_owner->Shutdown();
    m_server->ReleaseModifierKeys();
    return nullptr;
}

// ---------------------------------------------------------------- object

zebDesktop::zebDesktop() = default;

zebDesktop::~zebDesktop() {
    theLog.Print(9, "zebdesktop : killing screen server\n");
    if (m_thread) {
        m_quit_requested = true;
        if (!pm::WinPostMsg(m_sink_window, pm::WM_QUIT, 0, 0) && m_queue != 0)
            pm::WinPostQueueMsg(m_queue, pm::WM_QUIT, 0, 0);
        // join() deletes the thread object.
        m_thread.release()->join(nullptr);
    }
    Shutdown();
}

bool zebDesktop::Init(zebDesktopHost* server) {
    theLog.Print(9, "zebdesktop : initialising desktop handler\n");
    m_server = server;
    m_arrow_shape = m_pointer_shape = arrowShape;
    try {
        m_thread = std::make_unique<zebDesktopThread>();
        return m_thread->Init(this, server);
    } catch (...) {
        m_thread.reset();
        theLog.Print(0, "zebdesktop : failed to start hook thread\n");
        return false;
    }
}

void zebDesktop::RequestCompare(const Rect& rect) {
    const pm::HWND window = m_sink_window;
    if (window != 0 && m_draw_atom != 0)
        pm::WinPostMsg(window, m_draw_atom, PackPoint(rect.x1, rect.y1), PackPoint(rect.x2, rect.y2));
}

void zebDesktop::PutClipboardText(const char* text) { m_clipboard.PutClipboardText(text); }

void zebDesktop::WakeUp() {
    if (!m_wakeup_pending.exchange(true)) pm::WinPostMsg(m_sink_window, pm::WM_TIMER, 0, 0);
}

// ---------------------------------------------------------------- thread loop

void zebDesktop::RunLoop(CycleState& state) {
    for (;;) {
        if (m_quit_requested) return;
        pm::QMSG message;
        if (pm::WinPeekMsg(message, true)) {
            if (!HandleMessage(state, message)) return;
            continue;
        }
        if (state.had_message) {
            state.had_message = false;
            // Gather a burst of notifications into one cycle. A small change
            // on a quiet screen goes as soon as nothing follows it within a
            // fraction of a millisecond: the rest of one drawing comes at
            // once (a terminal's cursor, then its scroll and its lines),
            // and waiting longer for more that is not coming would cost a
            // millisecond. A larger one may be the first band of a picture
            // still being put (an image goes to X in requests of 256 KB),
            // cheaper read whole.
            if (!state.gathering && state.idle_count == 0)
                state.gathering = state.pending_area.extent().area() > quickChangePixels || MoreFollows();
            if (state.gathering && state.idle_count++ <= 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        if (m_reinit_requested && !Reinitialise(state)) return;
        // Changes that came while no viewer waited are picked up soon after
        // the next request, which itself sends the desktop no message.
        const bool deferred = !RunCycle(state) && !state.pending_area.is_empty();
        // Notifications that arrived while the cycle ran are a burst under
        // way: the next cycle gathers it.
        pm::QMSG waiting;
        state.gathering = pm::WinPeekMsg(waiting, false);
        bool screenTraffic = true;
        if (!WaitForWork(deferred ? deferredPollMs : timerIntervalMs, screenTraffic)) {
            theLog.Print(0, "zebdesktop : WinWaitMsg() failed\n");
            return;
        }
        // Woken by a message alone, the X connection has nothing new to
        // read: the check before the wait took what Xlib held. A colour map is
        // compared once a loop all the same.
        if (screenTraffic || !m_truecolour) HandleScreenEvents(true);
        if (m_connection_lost) {
            ConnectionLost();
            return;
        }
    }
}

bool zebDesktop::HandleMessage(CycleState& state, const pm::QMSG& message) {
    if (message.msg == pm::WM_QUIT) return false;
    if (m_draw_atom != 0 && message.msg == m_draw_atom) {
        const Rect area = UnpackRect(message.mp1, message.mp2).intersect(m_bmrect);
        if (!area.is_empty()) state.pending_area = state.pending_area.unite(rfb::Region(area));
    } else if (m_mouse_atom != 0 && message.msg == m_mouse_atom) {
        SetPointerShape(uint32_t(message.mp1));
        state.shape_changed = true;
    } else {
        pm::WinDispatchMsg(message);
    }
    state.had_message = true;
    return true;
}

// Whether another notification arrives within a moment.
bool zebDesktop::MoreFollows() {
    pollfd watched{pm::WinQueueFd(m_queue), POLLIN, 0};
    const timespec moment{0, quickChangeWaitNs};
    return watched.fd >= 0 && ppoll(&watched, 1, &moment, nullptr) > 0;
}

// Waits for a message in the queue or traffic on the X connection; the
// hidden window's timer ends the wait at least once a second.
bool zebDesktop::WaitForWork(int timeoutMs, bool& screenTraffic) {
    screenTraffic = true;
    // Events Xlib has already read would not wake the poll. The colour map
    // is compared once a loop, after the wait.
    HandleScreenEvents(false);
    pollfd watched[2] = {{pm::WinQueueFd(m_queue), POLLIN, 0}, {-1, POLLIN, 0}};
    if (m_source) watched[1].fd = m_source->EventFd();
    if (watched[0].fd < 0) return false;
    if (m_connection_lost || m_reinit_requested) return true;
    for (;;) {
        const int ready = poll(watched, watched[1].fd >= 0 ? 2 : 1, timeoutMs);
        if (ready >= 0) {
            screenTraffic = watched[1].fd >= 0 && watched[1].revents != 0;
            return true;
        }
        if (errno != EINTR) return false;
    }
}

void zebDesktop::HandleScreenEvents(bool compareColours) {
    if (!m_source) return;
    unsigned events = m_source->TakeEvents();
    if (m_source->ConnectionLost()) {
        m_connection_lost = true;
        return;
    }
    if (events & ScreenSource::ScreenChanged) m_reinit_requested = true;
    if (m_truecolour) return;
    // Stores into a colour map send no event; compare the table instead.
    if (compareColours && ColourMapDiffers()) events |= ScreenSource::ColourMapChanged;
    if (events & ScreenSource::ColourMapChanged) pm::WinPostMsg(m_sink_window, pm::WM_REALIZEPALETTE, 0, 0);
}

bool zebDesktop::ColourMapDiffers() {
    uint32_t colours[256] = {};
    const int count = m_source->QueryColours(colours, 256);
    if (count < 0) return false;
    std::lock_guard held(m_palette_mutex);
    return count != m_palette_count || std::memcmp(colours, m_palette, sizeof colours) != 0;
}

void zebDesktop::ConnectionLost() {
    theLog.Print(0, "zebdesktop : the X server has gone, closing every viewer\n");
    m_server->DisplayLost();
}

// Capture is rebuilt after the X screen changed (RandR). Clients keep their
// sessions when only the pixel format changed; a new size is for the server
// to announce to the viewers that follow sizes, and ends the others, as they
// were told the old one. The desktop goes on either way: a viewer may already
// be authenticating and be attached to this desktop before the last of the
// old sessions is removed, and it must find the new screen being captured.
bool zebDesktop::Reinitialise(CycleState& state) {
    m_reinit_requested = false;
    const zebScreenRecord old = m_screen;
    bool started;
    {
        RecursiveLock held(m_update_mutex);
        Shutdown();
        started = Startup();
    }
    theLog.Print(9, "zebdesktop : SCR: old screen format %dx%dx%d\n", old.width, old.height,
                 old.format.bitsPerPixel);
    theLog.Print(9, "zebdesktop : SCR: new screen format %dx%dx%d\n", m_screen.width, m_screen.height,
                 m_screen.format.bitsPerPixel);
    const bool sameSize = old.width == m_screen.width && old.height == m_screen.height;
    if (!started) {
        m_server->KillAuthClients();
        return false;
    }
    // The active window's rectangle was taken on the old screen: compared
    // with one taken on the new, it would look like a move.
    m_last_active = 0;
    m_last_active_rect = Rect();
    if (!sameSize) m_server->ScreenResized();
    if (sameSize && !(old.format == m_screen.format)) m_server->NotifyLocalFormatChanged();
    state.screen_clip.set_clip(rfb::Region(m_bmrect));
    // The priming brought the back buffer up to date with the new capture:
    // what it found different (drawing that no cycle had read yet) must
    // still reach the viewers.
    if (sameSize) state.screen_clip.mark_changed(m_primed_changes);
    state.pending_area = rfb::Region(m_bmrect);
    if (sameSize) m_server->NotifyPaletteChanged();
    return true;
}
