// Update trackers: accumulating and merging screen changes and copies.
#include "encoding/updatetracker.h"

namespace rfb {

namespace {

Region Translated(Region region, const Point& delta) {
    region.translate(delta);
    return region;
}

// When content moves left, the leftmost destinations must be filled first;
// when it moves up, the top ones: then no copy reads a source pixel that an
// earlier copy of the same update has overwritten.
void ListCopies(const Region& copies, const Point& offset, std::vector<Rect>& out) {
    copies.list_rects(&out, offset.x <= 0, offset.y <= 0);
}

uint32_t BoundingArea(const Region& region) {
    return uint32_t(region.extent().area());
}

} // namespace

SimpleUpdateTracker::SimpleUpdateTracker(bool copies_on) : m_copies_allowed(copies_on) {}

void SimpleUpdateTracker::mark_changed(const Region& region) { m_changed = m_changed.unite(region); }

void SimpleUpdateTracker::mark_copied(const Region& dest, const Point& delta) {
    if (!m_copies_allowed) {
        mark_changed(dest);
        return;
    }
    if (dest.is_empty())
        return;

    const Region source = Translated(dest, delta.negate());
    const Region overlap = source.intersect(m_copied);

    if (overlap.is_empty()) {
        // Unrelated copies: only one can stay a copy, and the larger one
        // saves more bytes. Ties go to the newer copy.
        if (BoundingArea(m_copied) > BoundingArea(dest)) {
            m_changed = m_changed.unite(dest);
            return;
        }
        // Changes pending inside the source travel with the copy.
        const Region moved = Translated(source.intersect(m_changed), delta);
        m_changed = m_changed.unite(moved).unite(m_copied);
        m_copied = dest.subtract(moved);
        m_copy_offset = delta;
        return;
    }

    // The new copy reads from the pending copy's destination (typically the
    // same window moved again): chain the two into one copy from the first
    // source. Only pixels still unchanged since the first copy qualify.
    const Region still = Translated(overlap.subtract(m_changed), delta);
    m_changed = m_changed.unite(m_copied).unite(dest).subtract(still);
    m_copied = still;
    m_copy_offset = m_copy_offset.translate(delta);
}

void SimpleUpdateTracker::allow_copies(bool enable) { m_copies_allowed = enable; }

void SimpleUpdateTracker::resend_copies_from(const Region& area) {
    const Region stale = m_copied.intersect(Translated(area, m_copy_offset));
    if (stale.is_empty())
        return;
    m_changed = m_changed.unite(stale);
    m_copied = m_copied.subtract(stale);
}

void SimpleUpdateTracker::drain_into(UpdateSet& info, const Region& clip_area) {
    m_copied = m_copied.subtract(m_changed);
    info.copied.clear();
    info.changed.clear();

    const Region changes = m_changed.intersect(clip_area);
    m_changed = m_changed.subtract(changes);
    const Region copies = m_copied.intersect(clip_area);
    m_copied = m_copied.subtract(copies);

    changes.list_rects(&info.changed, true, true);
    ListCopies(copies, m_copy_offset, info.copied);
    info.copy_offset = m_copy_offset;
}

void SimpleUpdateTracker::drain_into(UpdateTracker& to, const Region& clip_area) {
    const Region copies = m_copied.intersect(clip_area);
    const Region changes = m_changed.intersect(clip_area);
    m_copied = m_copied.subtract(copies);
    m_changed = m_changed.subtract(changes);
    if (!copies.is_empty())
        to.mark_copied(copies, m_copy_offset);
    if (!changes.is_empty())
        to.mark_changed(changes);
}

void SimpleUpdateTracker::read_out(UpdateSet& info) const {
    info.copied.clear();
    info.changed.clear();
    info.copy_offset = m_copy_offset;
    ListCopies(m_copied.subtract(m_changed), m_copy_offset, info.copied);
    m_changed.list_rects(&info.changed, true, true);
}

void SimpleUpdateTracker::read_out(UpdateTracker& to) const {
    if (!m_copied.is_empty())
        to.mark_copied(m_copied, m_copy_offset);
    if (!m_changed.is_empty())
        to.mark_changed(m_changed);
}

bool SimpleUpdateTracker::is_empty() const { return m_changed.is_empty() && m_copied.is_empty(); }

void SimpleUpdateTracker::clear() {
    m_changed.clear();
    m_copied.clear();
}

ClippedUpdateTracker::ClippedUpdateTracker(UpdateTracker& target, const Region& clip)
    : m_target(target), m_clip(clip) {}

void ClippedUpdateTracker::mark_changed(const Region& region) {
    m_target.mark_changed(region.intersect(m_clip));
}

void ClippedUpdateTracker::mark_copied(const Region& dest, const Point& delta) {
    const Region clipped_dest = dest.intersect(m_clip);
    if (clipped_dest.is_empty())
        return;

    // Source pixels outside the clip are unknown, so their destinations
    // become plain changes.
    Region inside = Translated(clipped_dest, delta.negate()).intersect(m_clip);
    if (!inside.is_empty()) {
        inside.translate(delta);
        m_target.mark_copied(inside, delta);
    }
    const Region rest = clipped_dest.subtract(inside);
    if (!rest.is_empty())
        m_target.mark_changed(rest);
}

void ClippedUpdateTracker::set_clip(const Region& clip) { m_clip = clip; }

} // namespace rfb
