// What the files of zebDesktop share: the state one run of the desktop thread
// carries from cycle to cycle, and the hidden window's timer.
#pragma once

#include "desktop/zebdesktop.h"

namespace zebdesktop_detail {
constexpr int timerIntervalMs = 1000;
}  // namespace zebdesktop_detail

struct zebDesktop::CycleState {
    explicit CycleState(const Rect& screen)
        : pending_area(screen), cycle_tracker(true), screen_clip(cycle_tracker, rfb::Region(screen)) {}

    rfb::Region pending_area;
    rfb::SimpleUpdateTracker cycle_tracker;
    rfb::ClippedUpdateTracker screen_clip;
    Point last_pointer;
    bool had_message = true;
    int idle_count = 0;
    // Notifications are gathered for the next cycle: more came in while the
    // last one ran, or the change is large or is followed at once by more.
    bool gathering = false;
    bool shape_changed = false;
    Rect kept_extent;  // of the changes last traced as kept for a waiting viewer
};
