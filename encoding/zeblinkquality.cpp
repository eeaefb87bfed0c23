// The JPEG quality level that follows a viewer's link.
#include "encoding/zeblinkquality.h"

#include <algorithm>

void zebLinkQuality::SetCeiling(int level) {
    // A viewer that raises its level starts from it: it asked for it.
    if (level > m_ceiling)
        m_level = level;
    m_ceiling = std::clamp(level, 0, 9);
    m_level = std::min(m_level, m_ceiling);
}

void zebLinkQuality::UpdateDrained(double seconds) { Follow(seconds, BusySeconds, JammedSeconds, FreeSeconds); }

void zebLinkQuality::UpdateOccupied(double seconds) {
    Follow(seconds, FrameSeconds, 4 * FrameSeconds, FreeFrameSeconds);
}

void zebLinkQuality::Follow(double seconds, double busy, double jammed, double free) {
    if (seconds >= busy) {
        m_freeUpdates = 0;
        m_level = std::max(0, m_level - (seconds >= jammed ? 2 : 1));
        return;
    }
    if (seconds >= free) {
        m_freeUpdates = 0;
        return;
    }
    if (++m_freeUpdates < FreeUpdatesToRise)
        return;
    m_freeUpdates = 0;
    m_level = std::min(m_ceiling, m_level + 1);
}
