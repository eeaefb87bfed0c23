// zebDesktop's move detection: moved windows and scrolled contents.
#include "desktop/zebdesktop.h"

#include <vector>

#include "desktop/zebscroll.h"
#include "platform/x11capture.h"
#include "platform/zeblog.h"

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

namespace {

// A region lists a tall area as several rectangles wherever another one sits
// beside it; scrolled contents are found in the whole column again.
std::vector<Rect> Columns(const rfb::Region& region) {
    std::vector<Rect> rects, columns;
    region.list_rects(&rects, true, true);
    for (const Rect& rect : rects) {
        bool joined = false;
        for (Rect& column : columns)
            if (column.x1 == rect.x1 && column.x2 == rect.x2 && column.y2 == rect.y1) {
                column.y2 = rect.y2;
                joined = true;
                break;
            }
        if (!joined) columns.push_back(rect);
    }
    return columns;
}

}  // namespace

// Scrolled contents of a large candidate area become a copy inside the back
// buffer, checked pixel for pixel against the fresh capture first; what the
// check does not confirm is left to the comparison as changed pixels. What
// the search found unchanged is settled as well as the copies.
rfb::Region zebDesktop::DetectScrolls(rfb::UpdateTracker& tracker, const rfb::Region& candidates) {
    rfb::Region settled;
    bool asked = false;
    for (const Rect& area : Columns(candidates)) {
        if (area.area() < kScrollMinArea || area.height() < kScrollMinRows) continue;
        if (!asked) {
            if (!m_server->AnyClientTakesCopies()) return settled;
            asked = true;
        }
        rfb::Region dest, unchanged;
        Point delta;
        const bool found = m_framebuffer.ApplyScroll(area, dest, delta, unchanged);
        settled = settled.unite(unchanged);
        if (!found) continue;
        tracker.mark_copied(dest, delta);
        settled = settled.unite(dest);
    }
    return settled;
}
