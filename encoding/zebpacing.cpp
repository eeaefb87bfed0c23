// Pacing of continuous updates by fence answers.
#include "encoding/zebpacing.h"

#include <algorithm>

namespace {

// A rate sample spans at least this long and this many bytes, so that the
// viewer's answers arriving close together do not look like a fast link.
constexpr double ShortestSample = 0.004;
constexpr uint64_t SmallestSample = 8 * 1024;
// A loop-back round trip, the shortest any link has.
constexpr double ShortestRoundTrip = 0.0001;

}  // namespace

void zebPacing::UpdateStarted(uint64_t sent, double now) {
    m_updateStartedAt = now;
    m_bytesBeforeUpdate = sent;
}

uint32_t zebPacing::FenceSent(uint64_t sent, double now) {
    const uint32_t number = m_nextNumber++;
    if (m_updateStartedAt >= 0) m_lastUpdateBytes = sent - std::min(sent, m_bytesBeforeUpdate);
    // A fence without an update before it (the first one) times the link
    // from itself.
    if (m_updateStartedAt < 0) UpdateStarted(sent, now);
    m_fences.push_back({number, now, sent, m_updateStartedAt, m_bytesBeforeUpdate, m_fences.empty()});
    m_updateStartedAt = -1;
    return number;
}

bool zebPacing::FenceAnswered(uint32_t number, double now) {
    const auto found = std::find_if(m_fences.begin(), m_fences.end(),
                                    [number](const Fence& fence) { return fence.number == number; });
    if (found == m_fences.end()) return false;
    const Fence fence = *found;
    m_fences.erase(m_fences.begin(), found + 1);
    const uint64_t updateBytes = fence.bytes - std::min(fence.bytes, fence.bytesBeforeUpdate);
    const uint64_t delivered = fence.bytes - std::min(fence.bytes, m_answered);
    // Written before the last answer came, the update found the link busy:
    // it was delivered in the time between the answers. Otherwise the link
    // was idle until a round trip after the update began.
    const bool busy = m_lastAnswerAt >= 0 && fence.updateStartedAt < m_lastAnswerAt;
    const double span = busy ? now - m_lastAnswerAt : now - fence.updateStartedAt - m_roundTrip;
    if ((busy || m_roundTrip > 0) && span >= ShortestSample && delivered >= SmallestSample)
        AddRate(double(busy ? delivered : updateBytes) / span, now);
    // A fence with nothing unanswered ahead of it times the round trip
    // itself; behind other updates it would time the queue too.
    if (fence.alone) {
        m_roundTripAt = now;
        AddRoundTrip(std::max(ShortestRoundTrip, now - fence.sentAt), now);
    }
    // A fence without an update before it tells nothing of updates.
    m_lastUpdateSeconds = m_rate > 0 && updateBytes > 0 ? double(updateBytes) / m_rate : -1;
    m_lastAnswerAt = now;
    m_answered = std::max(m_answered, fence.bytes);
    return true;
}

// Answers come a round trip after their bytes left the link, so a round
// trip of bytes is in flight before any queue forms; room for one more
// update on top keeps the link busy between updates. An update larger than
// a round trip of bytes goes only once the one before it is answered,
// which leaves the link idle for a round trip: a tenth of the time for the
// lossless frames of a video on 10 Mbit/s, where two of them in flight
// would make a click wait behind 900 kB.
bool zebPacing::MaySend(uint64_t sent) const {
    if (m_fences.empty()) return true;
    // A busy link never shows its round trip: now and then the updates
    // wait until all is answered, and the next fence goes alone.
    if (m_roundTripAt >= 0 && m_fences.back().sentAt - m_roundTripAt > ProbeAfter) return false;
    return InFlight(sent) <= Window() + std::min(Window(), m_lastUpdateBytes);
}

uint64_t zebPacing::Window() const {
    if (m_rate <= 0 || m_roundTrip <= 0) return InitialWindow;
    return std::max(MinimumWindow, uint64_t(m_rate * m_roundTrip));
}

void zebPacing::AddRate(double value, double now) {
    m_rates.push_back({now, value});
    while (m_rates.size() > 1 && m_rates.front().at < now - RateSpan) m_rates.pop_front();
    m_rate = 0;
    for (const Sample& sample : m_rates) m_rate = std::max(m_rate, sample.value);
}

void zebPacing::AddRoundTrip(double value, double now) {
    m_roundTrips.push_back({now, value});
    while (m_roundTrips.size() > 1 && m_roundTrips.front().at < now - RoundTripSpan) m_roundTrips.pop_front();
    m_roundTrip = m_roundTrips.front().value;
    for (const Sample& sample : m_roundTrips) m_roundTrip = std::min(m_roundTrip, sample.value);
}
