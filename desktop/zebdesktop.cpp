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

#include "app/quirn.h"
#include "app/zeblog.h"
#include "desktop/zebkeyboard.h"
#include "platform/x11capture.h"

namespace {

const char* const sinkClassName = "QUIRN.desktop.sink";
const char* const drawRectAtomName = "QUIRN.Update.DrawRect";
const char* const mouseAtomName = "QUIRN.Update.Mouse";
constexpr pm::ULONG timerId = 1;
constexpr int timerIntervalMs = 1000;
// How often a desktop with unread changes looks for a waiting viewer.
constexpr int deferredPollMs = 10;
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

// 1, 4 and 8 bits become 8 (palette), 15 and 16 become 16 (5-6-5), 24 and
// 32 become 32.
int NormalisedBits(int bits) {
    if (bits <= 8) return 8;
    if (bits <= 16) return 16;
    return 32;
}

uint32_t RgbFromPixel(uint32_t pixel, int bits) {
    if (bits == 32) return pixel & 0xFFFFFF;
    const uint32_t red = (pixel >> 11) & 31, green = (pixel >> 5) & 63, blue = pixel & 31;
    return (red * 255 / 31) << 16 | (green * 255 / 63) << 8 | (blue * 255 / 31);
}

uint32_t PixelFromRgb(uint32_t rgb, int bits) {
    if (bits == 32) return rgb;
    return ((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31);
}

}  // namespace

struct zebDesktop::CycleState {
    explicit CycleState(const Rect& screen)
        : pending_area(screen), cycle_tracker(true), screen_clip(cycle_tracker, rfb::Region(screen)) {}

    rfb::Region pending_area;
    rfb::SimpleUpdateTracker cycle_tracker;
    rfb::ClippedUpdateTracker screen_clip;
    Point last_pointer;
    bool had_message = true;
    int idle_count = 0;
    bool shape_changed = false;
};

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
            // Gather a burst of notifications into one cycle.
            if (state.idle_count++ <= 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        if (m_reinit_requested && !Reinitialise(state)) return;
        // Changes that came while no viewer waited are picked up soon after
        // the next request, which itself sends the desktop no message.
        const bool deferred = !RunCycle(state) && !state.pending_area.is_empty();
        if (!WaitForWork(deferred ? deferredPollMs : timerIntervalMs)) {
            theLog.Print(0, "zebdesktop : WinWaitMsg() failed\n");
            return;
        }
        HandleScreenEvents();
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

// Waits for a message in the queue or traffic on the X connection; the
// hidden window's timer ends the wait at least once a second.
bool zebDesktop::WaitForWork(int timeoutMs) {
    HandleScreenEvents();
    pollfd watched[2] = {{pm::WinQueueFd(m_queue), POLLIN, 0}, {-1, POLLIN, 0}};
    if (m_source) watched[1].fd = m_source->EventFd();
    if (watched[0].fd < 0) return false;
    if (m_connection_lost || m_reinit_requested) return true;
    for (;;) {
        const int ready = poll(watched, watched[1].fd >= 0 ? 2 : 1, timeoutMs);
        if (ready >= 0) return true;
        if (errno != EINTR) return false;
    }
}

void zebDesktop::HandleScreenEvents() {
    if (!m_source) return;
    unsigned events = m_source->TakeEvents();
    if (m_source->ConnectionLost()) {
        m_connection_lost = true;
        return;
    }
    if (events & ScreenSource::ScreenChanged) m_reinit_requested = true;
    if (m_truecolour) return;
    // Stores into a colour map send no event; compare the table instead.
    uint32_t colours[256] = {};
    const int count = m_source->QueryColours(colours, 256);
    if (count >= 0) {
        std::lock_guard held(m_palette_mutex);
        if (count != m_palette_count || std::memcmp(colours, m_palette, sizeof colours) != 0)
            events |= ScreenSource::ColourMapChanged;
    }
    if (events & ScreenSource::ColourMapChanged) pm::WinPostMsg(m_sink_window, pm::WM_REALIZEPALETTE, 0, 0);
}

void zebDesktop::ConnectionLost() {
    theLog.Print(0, "zebdesktop : the X server has gone, closing every viewer\n");
    m_server->DisplayLost();
}

// Capture is rebuilt after the X screen changed (RandR). Clients keep their
// sessions when only the pixel format changed; a new size ends them.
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
    if (started && old.width == m_screen.width && old.height == m_screen.height) {
        if (!(old.format == m_screen.format)) m_server->NotifyLocalFormatChanged();
        state.screen_clip.set_clip(rfb::Region(m_bmrect));
        state.pending_area = rfb::Region(m_bmrect);
        m_server->NotifyPaletteChanged();
        return true;
    }
    m_server->KillAuthClients();
    return false;
}

// ---------------------------------------------------------------- one cycle

bool zebDesktop::RunCycle(CycleState& state) {
    state.idle_count = 0;
    m_wakeup_pending = false;
    if (!m_server->AnyClientWaiting()) return false;
    // One look-up serves both the foreground poll and the move detection.
    const uint32_t active = m_source->ActiveWindow();
    PollAreas(state, active);

    bool moved = false;
    int x = 0, y = 0;
    if (m_source->QueryPointer(x, y)) {
        const Point position(x, m_bmrect.height() - y);
        if (!(position == state.last_pointer)) {
            state.last_pointer = position;
            moved = true;
        }
    }
    // A new cursor shape needs the pointer area compared as much as a move.
    const bool pointerChanged = moved || state.shape_changed;
    state.shape_changed = false;
    if (pointerChanged && !m_pointer_rect.is_empty())
        state.pending_area = state.pending_area.unite(rfb::Region(m_pointer_rect));

    {
        RecursiveLock held(m_update_mutex);
        DetectMove(state.screen_clip, active);
        m_framebuffer.CaptureArea(state.pending_area);
        m_framebuffer.CapturePointer();
        if (moved) m_server->NotifyPointerMoved();
        if (pointerChanged && !m_pointer_rect.is_empty())
            state.pending_area = state.pending_area.unite(rfb::Region(m_pointer_rect));
        const rfb::Region copied = state.cycle_tracker.copied_area();
        const rfb::Region candidates = state.pending_area.subtract(copied);
        // A copy's destination is compared with the screen in the next cycle.
        state.pending_area = copied;
        rfb::Region changed;
        m_framebuffer.CompareArea(changed, candidates);
        state.screen_clip.mark_changed(changed);
        state.cycle_tracker.read_out(m_server->GetUpdateTracker());
    }
    state.cycle_tracker.clear();
    return true;
}

void zebDesktop::PollAreas(CycleState& state, uint32_t active) {
    if (m_server->PollFullScreen()) {
        const Rect band = m_poll_band.translate(Point(0, int32_t(m_poll_band_index) * m_poll_band.height()));
        if (!band.is_empty()) state.pending_area = state.pending_area.unite(rfb::Region(band));
        m_poll_band_index = (m_poll_band_index + 1) % 4;
    }
    if (m_server->PollForeground() && active != 0) AddWindowArea(state.pending_area, active);
    if (m_server->PollUnderCursor()) {
        // One pointer query: a failed one yields no window.
        const uint32_t window = m_source->WindowUnderPointer();
        if (window != 0) AddWindowArea(state.pending_area, window);
    }
}

bool zebDesktop::WindowFramebufferRect(uint32_t window, Rect& rect, bool* viewable) {
    DesktopRect area;
    if (!m_source->QueryWindowRect(window, area, viewable)) return false;
    const int32_t height = m_bmrect.height();
    rect = Rect(area.left, height - area.top, area.right, height - area.bottom);
    return true;
}

void zebDesktop::AddWindowArea(rfb::Region& region, uint32_t window) {
    if (m_server->OnlyPollOnEvent() && !m_server->AnyRemoteInput()) return;
    if (m_server->OnlyPollConsole() && !m_source->IsConsoleWindow(window)) return;
    Rect area;
    if (!WindowFramebufferRect(window, area)) return;
    area = area.intersect(m_bmrect);
    if (!area.is_empty()) region = region.unite(rfb::Region(area));
}

// A move of the active window becomes a copy inside the back buffer. The
// window's rectangle is kept unclipped so that a window partly off screen
// still yields the true distance moved.
void zebDesktop::DetectMove(rfb::UpdateTracker& tracker, uint32_t window) {
    Rect now;
    bool viewable = false;
    const bool readable = window != 0 && WindowFramebufferRect(window, now, &viewable) && viewable;
    if (window != m_last_active) {
        m_last_active = window;
        m_last_active_rect = readable ? now : Rect();
        return;
    }
    if (!readable) {
        m_last_active_rect = Rect();
        return;
    }
    const Rect old = m_last_active_rect;
    m_last_active_rect = now;
    if (now.is_empty() || old.is_empty() || now.top_left() == old.top_left()) return;
    const Point delta(now.x1 - old.x1, now.y1 - old.y1);
    Rect dest = now.intersect(m_bmrect);
    if (dest.is_empty()) return;
    const Rect source = dest.translate(delta.negate()).intersect(m_bmrect);
    dest = source.translate(delta);
    if (dest.is_empty()) return;
    m_framebuffer.ApplyMove(dest, delta);
    tracker.mark_copied(rfb::Region(dest), delta);
}

// ---------------------------------------------------------------- capture

bool zebDesktop::Startup() {
    m_queue = pm::WinCreateMsgQueue();
    if (m_queue == 0) m_queue = pm::WinQueryQueue();
    m_draw_atom = pm::WinAddAtom(drawRectAtomName);
    m_mouse_atom = pm::WinAddAtom(mouseAtomName);
    if (!CreateCapture()) return false;
    m_screen = zebScreenRecord();
    m_screen.width = uint16_t(m_bmrect.width());
    m_screen.height = uint16_t(m_bmrect.height());
    // A 32-bit pixel holds 24 bits of colour; announcing depth 32 would make
    // viewers that keep this format look for colour in the padding byte.
    m_screen.format.bitsPerPixel = uint8_t(m_bit_count);
    m_screen.format.depth = uint8_t(m_bit_count == 32 ? 24 : m_bit_count);
    m_screen.format.bigEndian = 0;
    m_screen.format.trueColour = m_truecolour ? 1 : 0;
    m_row_bytes = m_bmrect.width() * m_bit_count / 8;
    if (!SetPixShifts()) return false;
    if (!m_source->StartCapture(m_bit_count)) {
        theLog.Print(0, "zebdesktop : failed to create memory bitmap(%x)\n", 0u);
        return false;
    }
    theLog.Print(9, "zebdesktop : created memory bitmap\n");
    if (!SetPalette()) return false;
    if (!m_truecolour) {
        rfbSetColourMapSource(this);
        m_colour_source = true;
    }
    if (!CreateHiddenWindow()) return false;
    m_clipboard.Attach(m_sink_window);
    m_server->InstallHooks(m_queue);
    if (pm::WinStartTimer(m_sink_window, timerId, timerIntervalMs)) m_timer_id = timerId;
    m_framebuffer.Attach(this);
    m_poll_band = Rect(0, 0, m_bmrect.width(), m_bmrect.height() / 4);
    PrimeFramebuffer();
    return true;
}

// The first viewer's full update is sent from the back buffer as soon as it
// asks, before any cycle ran: fill it with the screen now. Nothing is
// reported; the first cycle compares the whole screen again anyway.
void zebDesktop::PrimeFramebuffer() {
    RecursiveLock held(m_update_mutex);
    const rfb::Region screen(m_bmrect);
    m_framebuffer.CaptureArea(screen);
    m_framebuffer.CapturePointer();
    rfb::Region changed;
    m_framebuffer.CompareArea(changed, screen);
}

// The X counterpart of the memory bitmap: a connection of the desktop
// thread's own and a capture image of the screen's size.
bool zebDesktop::CreateCapture() {
    m_source = ScreenSource::Open();
    if (!m_source) {
        theLog.Print(0, "zebdesktop : failed to get display context\n");
        return false;
    }
    const CaptureFormat format = m_source->Format();
    m_bmrect = Rect(0, 0, format.width, format.height);
    theLog.Print(9, "zebdesktop : bitmap dimensions are %d x %d\n", format.width, format.height);
    // The 15-bit workaround captures at 24 bits; colour-map screens have no
    // true-colour form to convert to, so they keep their own depth.
    const int bits = m_server->Colordepth15bit() && format.trueColour ? 24 : format.depth;
    theLog.Print(9, "zebdesktop : system color bitcount %d, using bitcount %d\n", format.depth, bits);
    m_truecolour = bits > 8;
    if (!m_truecolour)
        theLog.Print(9, "zebdesktop : DBG:bits/planes = %d/%d\n", bits, 1);
    m_bit_count = NormalisedBits(bits);
    return true;
}

bool zebDesktop::SetPixShifts() {
    uint32_t masks[3];
    if (m_bit_count == 32) {
        masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    } else if (m_bit_count == 16) {
        masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
    } else if (m_truecolour) {
        theLog.Print(0, "unsupported truecolour pixel format for setpixshifts\n");
        return false;
    } else {
        return true;
    }
    uint16_t* maxima[3] = {&m_screen.format.redMax, &m_screen.format.greenMax, &m_screen.format.blueMax};
    uint8_t* shifts[3] = {&m_screen.format.redShift, &m_screen.format.greenShift, &m_screen.format.blueShift};
    for (int i = 0; i < 3; ++i) {
        const int shift = __builtin_ctz(masks[i]);
        *shifts[i] = uint8_t(shift);
        *maxima[i] = uint16_t(masks[i] >> shift);
    }
    return true;
}

bool zebDesktop::SetPalette() {
    if (m_truecolour) {
        theLog.Print(0, "zebdesktop : no palette data for truecolour display\n");
        return true;
    }
    uint32_t colours[256] = {};
    const int count = m_source ? m_source->QueryColours(colours, 256) : -1;
    if (count < 0) {
        theLog.Print(0, "zebdesktop : unable to get system palette entries\n");
        return false;
    }
    theLog.Print(9, "zebdesktop : got %u palette entries\n", unsigned(count));
    {
        std::lock_guard held(m_palette_mutex);
        std::memcpy(m_palette, colours, sizeof colours);
        m_palette_count = count;
    }
    theLog.Print(9, "zebdesktop : initialised palette OK\n");
    return true;
}

int32_t zebDesktop::QueryRealColours(uint32_t* colours, int32_t maxCount) {
    std::lock_guard held(m_palette_mutex);
    if (m_palette_count <= 0) return -1;
    const int32_t count = std::min(maxCount, int32_t(256));
    std::memcpy(colours, m_palette, size_t(count) * sizeof(uint32_t));
    return std::min(count, m_palette_count);
}

bool zebDesktop::CreateHiddenWindow() {
    static std::once_flag registered;
    static bool registeredOk = false;
    std::call_once(registered, [] { registeredOk = pm::WinRegisterClass(sinkClassName, SinkWindowProc, 4); });
    if (!registeredOk) {
        theLog.Print(0, "zebdesktop : failed to register window class\n");
        return false;
    }
    const pm::HWND window = pm::WinCreateWindow(sinkClassName);
    if (window == 0) {
        theLog.Print(0, "zebdesktop : failed to create hook window\n");
        return false;
    }
    pm::WinSetWindowPtr(window, 0, reinterpret_cast<uintptr_t>(this));
    m_sink_window = window;
    return true;
}

pm::MRESULT zebDesktop::SinkWindowProc(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    auto* desktop = reinterpret_cast<zebDesktop*>(pm::WinQueryWindowPtr(window, 0));
    if (desktop && (msg == pm::WM_SYSCOLORCHANGE || msg == pm::WM_REALIZEPALETTE)) {
        if (!desktop->SetPalette()) pm::WinPostMsg(window, pm::WM_QUIT, 0, 0);
        desktop->m_server->NotifyPaletteChanged();
        return 0;
    }
    if (desktop && msg == pm::WM_DRAWCLIPBOARD) return desktop->m_clipboard.OnDrawClipboard(desktop->m_running);
    return pm::WinDefWindowProc(window, msg, mp1, mp2);
}

bool zebDesktop::Shutdown() {
    const pm::HWND window = m_sink_window;
    if (m_timer_id != 0) {
        pm::WinStopTimer(window, m_timer_id);
        m_timer_id = 0;
    }
    if (window != 0) {
        m_server->RemoveHooks();
        m_clipboard.Detach();
        m_sink_window = 0;
        pm::WinDestroyWindow(window);
    }
    if (m_colour_source) {
        rfbSetColourMapSource(nullptr);
        m_colour_source = false;
    }
    m_source.reset();
    if (m_draw_atom != 0) pm::WinDeleteAtom(m_draw_atom);
    if (m_mouse_atom != 0) pm::WinDeleteAtom(m_mouse_atom);
    m_draw_atom = m_mouse_atom = 0;
    if (m_queue != 0) {
        pm::WinDestroyMsgQueue(m_queue);
        m_queue = 0;
    }
    return true;
}

void zebDesktop::SetPointerShape(uint32_t shape) { m_pointer_shape = shape != 0 ? shape : m_arrow_shape; }

void zebDesktop::ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) {
    if (!rect.enclosed_by(m_bmrect)) {
        theLog.Print(0, "zebdesktop : assertion failed: rect.enclosed_by(m_bmrect)\n");
        std::abort();
    }
    if (size < ScreenBytes()) return;
    StoreRows(rect, buffer);
}

void zebDesktop::StoreRows(const Rect& rect, uint8_t* buffer) {
    if (!m_source || rect.is_empty()) return;
    const uint64_t reads = ++m_screen_reads;
    theLog.Print(10, "zebdesktop : screen read %d rows at %d (read %llu)\n", rect.height(), rect.y1,
                 static_cast<unsigned long long>(reads));
    if (!m_source->ReadRows(rect.y1, rect.height(), buffer + size_t(rect.y1) * m_row_bytes, m_row_bytes) &&
        !m_source->ConnectionLost())
        theLog.Print(0, "zebdesktop : zebDesktop : [1] GpiQueryBitmapBits failed! %x\n", 0u);
}

void zebDesktop::DrawPointer(uint8_t* buffer, uint32_t size) {
    if (m_pointer_shape == 0 || !m_source || size < ScreenBytes()) return;
    int x = 0, y = 0;
    if (!m_source->QueryPointer(x, y)) return;
    CursorPicture cursor;
    if (!m_source->QueryCursor(cursor) || cursor.width <= 0 || cursor.height <= 0) {
        m_pointer_rect = Rect();
        return;
    }
    // The image's lower-left corner in desktop coordinates.
    x -= cursor.hotX;
    y -= cursor.hotY;
    const int32_t height = m_bmrect.height();
    const Rect image(x, height - (cursor.height + y), x + cursor.width, height - y);
    m_pointer_rect = image.intersect(m_bmrect);
    if (m_pointer_rect.is_empty()) return;
    StoreRows(m_pointer_rect, buffer);
    BlendCursor(m_pointer_rect, image.x1, image.y1, cursor, buffer);
}

uint8_t zebDesktop::NearestColour(uint32_t rgb) const {
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < m_palette_count; ++i) {
        const uint32_t entry = m_palette[i];
        long distance = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const long difference = long((entry >> shift) & 0xFF) - long((rgb >> shift) & 0xFF);
            distance += difference * difference;
        }
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return uint8_t(best);
}

// Blends the cursor's premultiplied ARGB over the rows already read; left and
// top give the image's top-left corner in framebuffer coordinates.
void zebDesktop::BlendCursor(const Rect& area, int left, int top, const CursorPicture& cursor, uint8_t* buffer) {
    const int bytes = m_bit_count / 8;
    std::lock_guard held(m_palette_mutex);
    for (int32_t row = area.y1; row < area.y2; ++row) {
        const uint32_t* source = cursor.argb.data() + size_t(row - top) * cursor.width;
        uint8_t* line = buffer + size_t(row) * m_row_bytes;
        for (int32_t column = area.x1; column < area.x2; ++column) {
            const uint32_t argb = source[column - left];
            if ((argb >> 24) == 0 && (argb & 0xFFFFFF) == 0) continue;
            uint8_t* pixel = line + size_t(column) * bytes;
            if (bytes == 1) {
                const uint32_t below = m_palette[*pixel];
                *pixel = NearestColour(BlendArgbOver(argb, below));
                continue;
            }
            uint32_t value = 0;
            std::memcpy(&value, pixel, size_t(bytes));
            value = PixelFromRgb(BlendArgbOver(argb, RgbFromPixel(value, m_bit_count)), m_bit_count);
            std::memcpy(pixel, &value, size_t(bytes));
        }
    }
}

Rect zebDesktop::PointerArea() const { return m_pointer_rect; }

void zebDesktop::DescribeScreen(zebScreenRecord& screen) const { screen = m_screen; }

uint32_t zebDesktop::ScreenBytes() const {
    return uint32_t(m_screen.format.bitsPerPixel / 8) * m_screen.width * m_screen.height;
}
