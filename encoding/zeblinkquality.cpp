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

void zebLinkQuality::UpdateDrained(double seconds) {
    if (seconds >= BusySeconds) {
        m_freeUpdates = 0;
        m_level = std::max(0, m_level - (seconds >= JammedSeconds ? 2 : 1));
        return;
    }
    if (seconds >= FreeSeconds) {
        m_freeUpdates = 0;
        return;
    }
    if (++m_freeUpdates < FreeUpdatesToRise)
        return;
    m_freeUpdates = 0;
    m_level = std::min(m_ceiling, m_level + 1);
}
