// zebDesktop's move detection.
#include "desktop/zebdesktop.h"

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
