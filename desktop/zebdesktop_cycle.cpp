// zebDesktop's cycle: polling proposes areas, the candidates are read from the
// screen and compared with the framebuffer, and the result goes to the server.
#include "desktop/zebdesktop.h"

#include <utility>

#include "desktop/zebdesktop_internal.h"
#include "platform/x11capture.h"
#include "platform/zeblog.h"

bool zebDesktop::RunCycle(CycleState& state) {
    state.idle_count = 0;
    m_wakeup_pending = false;
    if (!m_server->AnyClientWaiting()) {
        NoteKeptChanges(state);
        return false;
    }
    state.kept_extent = Rect();
    // One look-up serves both the foreground poll and the move detection,
    // and asks for the pointer in the same round trip, which is the one that
    // reads the changes already known: their rows come back behind the
    // answers.
    uint32_t active = 0;
    int x = 0, y = 0;
    m_source->AskActiveWindowAndPointer();
    const rfb::Region read = state.pending_area;
    {
        RecursiveLock held(m_update_mutex);
        m_framebuffer.CaptureArea(read);
    }
    const bool pointerRead = m_source->ReceiveActiveWindowAndPointer(active, x, y);
    PollAreas(state, active);

    bool moved = false;
    if (pointerRead) {
        m_pointer_known = true;
        m_pointer_x = x;
        m_pointer_y = y;
        const Point position(x, m_bmrect.height() - y);
        if (!(position == state.last_pointer)) {
            state.last_pointer = position;
            moved = true;
        }
    }
    // A new cursor shape needs the pointer area compared as much as a move.
    const bool pointerChanged = moved || state.shape_changed;
    state.shape_changed = false;

    {
        RecursiveLock held(m_update_mutex);
        DetectMove(state.screen_clip, active);
        // Where the pointer is drawn into the framebuffer, its old and new
        // places are compared; a switch to or from drawing it compares the
        // place it leaves or takes. A pointer not drawn there changes no
        // pixel of the framebuffer.
        const bool wasDrawn = m_pointer_in_framebuffer;
        m_pointer_in_framebuffer = !m_server->AnyClientDrawsPointer();
        const bool comparePointer = pointerChanged || wasDrawn != m_pointer_in_framebuffer;
        if (wasDrawn && comparePointer && !m_pointer_rect.is_empty())
            state.pending_area = state.pending_area.unite(rfb::Region(m_pointer_rect));
        m_framebuffer.CaptureArea(state.pending_area.subtract(read));
        m_framebuffer.CapturePointer();
        const bool pictureChanged = std::exchange(m_pointer_picture_changed, false);
        if (pictureChanged) m_server->NotifyPointerShapeChanged();
        if (moved) m_server->NotifyPointerMoved();
        // Where the pointer is not, the viewers with it drawn into their
        // snapshots are told of its new places (and, on the switch, of the
        // place the framebuffer no longer holds it).
        if (!m_pointer_in_framebuffer && (moved || pictureChanged || wasDrawn)) m_server->NotifyPointerOverlayMoved();
        if (m_pointer_in_framebuffer && comparePointer && !m_pointer_rect.is_empty())
            state.pending_area = state.pending_area.unite(rfb::Region(m_pointer_rect));
        const rfb::Region copied = state.cycle_tracker.copied_area();
        const rfb::Region candidates = state.pending_area.subtract(copied);
        // A copy's destination is compared with the screen in the next cycle.
        state.pending_area = copied;
        // Scrolled rows and what the scroll search saw unchanged were checked
        // equal to the capture already.
        const rfb::Region settled = DetectScrolls(state.screen_clip, candidates);
        rfb::Region changed;
        m_framebuffer.CompareArea(changed, settled.is_empty() ? candidates : candidates.subtract(settled));
        state.screen_clip.mark_changed(changed);
        state.cycle_tracker.read_out(m_server->GetUpdateTracker());
    }
    state.cycle_tracker.clear();
    ++m_cycles;
    return true;
}

// Traced when the changes held back grow, not on every deferred poll: a
// trace reader (and a test) sees that the desktop had the changes in hand and
// chose not to read them.
void zebDesktop::NoteKeptChanges(CycleState& state) {
    const Rect extent = state.pending_area.extent();
    if (extent.is_empty() || extent == state.kept_extent) return;
    state.kept_extent = extent;
    theLog.Print(10, "zebdesktop : no viewer waiting, changes kept in %d,%d-%d,%d\n", extent.x1, extent.y1,
                 extent.x2, extent.y2);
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
