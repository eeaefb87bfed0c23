// What a viewer that takes JPEG is sent beyond the encoder's choice: the
// lossless pass over what it was sent as JPEG (once no new JPEG has gone to
// the viewer for RefreshDelay, the area is sent again exactly, so that text and
// pictures end up pixel-exact without costing a slow link anything while
// they change), and a JPEG quality that follows how fast its link drains
// the updates.
// A viewer that never gets JPEG is sent exactly what it was before.
#include <algorithm>
#include <chrono>

#include "server/zebclient.h"

namespace {

// The area must have been still this long since its JPEG was sent.
constexpr auto RefreshDelay = std::chrono::milliseconds(300);
// After the viewer's request that follows the JPEG, the desktop's next
// cycle reports what changed while the update drained (changes wait for a
// request, then show within its 10 ms poll and a capture, which a busy
// machine may slow): this long.
constexpr auto LookDelay = std::chrono::milliseconds(100);

}  // namespace

// On a slow link the JPEG update itself takes most of the still time to
// drain; once the desktop has had its look after the viewer's next request,
// the link need not stand idle for a whole RefreshDelay more.
std::chrono::steady_clock::time_point zebClient::RefreshTime() const {
    return std::max(m_lossyChanged + RefreshDelay, m_lossyRequested + LookDelay);
}

// The last update carried JPEG and its viewer has not asked for more yet.
// A viewer of continuous updates asks for nothing: its updates wait for the
// link by their pacing instead, and its pass follows the still time alone.
bool zebClient::JpegAwaitingRequest() const {
    return m_lossySentLast && m_updateAwaitingRequest && !m_continuous.enabled;
}

// Due once the area has been still long enough, the viewer asked for more
// after its JPEG, and the area is requested.
bool zebClient::RefreshDue() const {
    return !m_lossy.is_empty() && !JpegAwaitingRequest() &&
           std::chrono::steady_clock::now() >= RefreshTime() && !m_lossy.intersect(m_requested).is_empty();
}

// -1 when there is nothing to wait for: no area, one already due, or one
// whose JPEG is still draining, for which the viewer's next request wakes
// the update thread.
int zebClient::MillisecondsUntilRefresh() const {
    if (m_lossy.is_empty() || JpegAwaitingRequest()) return -1;
    const auto left = RefreshTime() - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return -1;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

// Only what is still: a part that changed again goes in the same update as
// any change, JPEG if it suits.
void zebClient::StartRefresh() {
    const rfb::Region area = m_lossy.intersect(m_requested).subtract(m_updateTracker.changed_area());
    if (area.is_empty()) return;
    m_lossy = m_lossy.subtract(area);
    m_updateTracker.mark_changed(area);
    m_encodeMgr.SetLosslessArea(area);
    theLog.Print(9, "zebclient : the still JPEG area of %s is sent again exactly\n", GetPeer());
}

// What was sent now replaces what the viewer held there; a copy may carry
// JPEG pixels along, so while anything is lossy its copies count as lossy.
void zebClient::NoteUpdateSent(const rfb::Region& changed, const rfb::Region& copied, bool sent) {
    m_encodeMgr.SetLosslessArea(rfb::Region());
    const rfb::Region lossy = m_encodeMgr.TakeLossyArea();
    if (!m_lossy.is_empty()) m_lossy = m_lossy.subtract(changed).unite(copied);
    m_lossySentLast = !lossy.is_empty();
    if (m_lossySentLast) {
        m_lossy = m_lossy.unite(lossy);
        m_lossyChanged = std::chrono::steady_clock::now();
    }
    m_updateSentAt = std::chrono::steady_clock::now();
    m_updateAwaitingRequest = sent;
}

// How long after the last update had left the viewer asked for more: on a
// link slower than the server, the time the update took to drain.
void zebClient::NoteUpdateRequest() {
    if (!m_updateAwaitingRequest) return;
    m_updateAwaitingRequest = false;
    // The pass waits for the desktop's look after this request: on a slow
    // link the rest of a new picture is found only while the viewer waits,
    // and goes first.
    if (m_lossySentLast) m_lossyRequested = std::chrono::steady_clock::now();
    const zebEncodingOptions& options = m_encodeMgr.Options();
    if (!options.JpegAllowed()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_updateSentAt).count();
    const int before = m_linkQuality.Level();
    m_linkQuality.SetCeiling(options.qualityLevel);
    m_linkQuality.UpdateDrained(seconds);
    if (m_linkQuality.Level() != before)
        theLog.Print(9, "zebclient : JPEG quality level %d for %s (the last update took %.0f ms to drain)\n",
                     m_linkQuality.Level(), GetPeer(), seconds * 1000);
}

// Before an update is taken: the lossless pass when it is due and nothing
// else waits (on a slow link the pass takes seconds, and what changed meanwhile
// goes first), and the quality the link carries now.
void zebClient::PrepareUpdate() {
    if (RefreshDue() && !HasRequestedChange()) StartRefresh();
    if (m_encodeMgr.Options().JpegAllowed()) m_encodeMgr.LimitQuality(m_linkQuality.Level());
}
