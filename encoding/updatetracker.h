// Update trackers: how screen changes travel from the place that finds them
// (the desktop thread) to the place that sends them (each client).
//
// A change is either "these pixels have new contents" (mark_changed) or
// "these destination pixels now hold what the pixels at destination - delta
// held before" (mark_copied), i.e. content moved by delta.
//
// SimpleUpdateTracker accumulates changes and at most one pending copy, and
// merges successive copies so that a window dragged across the screen stays
// one copy. ClippedUpdateTracker clips everything to a region and forwards it.
//
//   rfb::SimpleUpdateTracker tracker(true);
//   tracker.mark_copied(rfb::Region(Rect(10, 0, 110, 100)), Point(10, 0));
//   tracker.mark_changed(rfb::Region(Rect(0, 0, 10, 100)));
//   rfb::UpdateSet update;
//   tracker.drain_into(update, rfb::Region(screen));  // copies, then changes
//
// None of these classes locks anything; each instance belongs to one thread
// at a time (or is used under its owner's lock).
#pragma once

#include <vector>

#include "encoding/rfbregion_x11.h"

namespace rfb {

// What a tracker hands out. The copies in `copied` can be executed one after
// the other in vector order: no rectangle reads a source that an earlier one
// has already overwritten.
struct UpdateSet {
    std::vector<Rect> copied;
    Point copy_offset;
    std::vector<Rect> changed;
};

class UpdateTracker {
public:
    virtual ~UpdateTracker() = default;
    virtual void mark_changed(const Region& region) = 0;
    virtual void mark_copied(const Region& dest, const Point& delta) = 0;
};

class SimpleUpdateTracker : public UpdateTracker {
public:
    explicit SimpleUpdateTracker(bool copies_on = true);
    ~SimpleUpdateTracker() override = default;

    void mark_changed(const Region& region) override;
    void mark_copied(const Region& dest, const Point& delta) override;
    virtual void allow_copies(bool enable);
    // The viewer's pixels in `area` are newer than the copies pending so
    // far expect (they were sent from a later screen): copies reading from
    // there become changes.
    void resend_copies_from(const Region& area);

    // Moves the part of the state inside clip_area out of the tracker.
    virtual void drain_into(UpdateSet& info, const Region& clip_area);
    virtual void drain_into(UpdateTracker& to, const Region& clip_area);
    // Copies the whole state out; the tracker is not changed.
    virtual void read_out(UpdateSet& info) const;
    virtual void read_out(UpdateTracker& to) const;

    virtual const Region& changed_area() const { return m_changed; }
    virtual const Region& copied_area() const { return m_copied; }
    virtual bool is_empty() const;
    virtual void clear();

    const Point& copy_offset() const { return m_copy_offset; }
    bool copies_allowed() const { return m_copies_allowed; }

protected:
    Region m_changed;
    Region m_copied;
    Point m_copy_offset;
    bool m_copies_allowed;
};

// Clips every change to `clip` and passes it on to `target`, which must
// outlive this object. A copy whose source lies partly outside the clip is
// split: the part with an inside source stays a copy, the rest becomes a
// change.
class ClippedUpdateTracker : public UpdateTracker {
public:
    explicit ClippedUpdateTracker(UpdateTracker& target, const Region& clip = Region());
    ~ClippedUpdateTracker() override = default;

    void mark_changed(const Region& region) override;
    void mark_copied(const Region& dest, const Point& delta) override;
    virtual void set_clip(const Region& clip);

private:
    UpdateTracker& m_target;
    Region m_clip;
};

} // namespace rfb
