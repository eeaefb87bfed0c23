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
    // A fence without an update before it (the first one) times the link
    // from itself.
    if (m_updateStartedAt < 0) UpdateStarted(sent, now);
    m_fences.push_back({number, now, sent, m_updateStartedAt, m_bytesBeforeUpdate});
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
    // Its bytes reached the viewer no sooner than a round trip after the
    // update began: a link left idle before it does not count as slow.
    const double idleStart = fence.updateStartedAt + m_roundTrip;
    if (m_sampleAt < 0 || idleStart > m_sampleAt) {
        m_sampleAt = idleStart;
        m_sampleBytes = std::max(m_answered, fence.bytesBeforeUpdate);
    }
    const double span = now - m_sampleAt;
    const uint64_t delivered = fence.bytes - std::min(fence.bytes, m_sampleBytes);
    if (span >= ShortestSample && delivered >= SmallestSample) {
        AddRate(double(delivered) / span, now);
        m_sampleAt = now;
        m_sampleBytes = fence.bytes;
    }
    // The fence's time from the start of its update, less the update's own
    // time on the link: what remains is the round trip and any queue ahead.
    const double ownTime = m_rate > 0 ? double(updateBytes) / m_rate : 0;
    AddRoundTrip(std::max(ShortestRoundTrip, now - fence.updateStartedAt - ownTime), now);
    m_lastUpdateSeconds = m_rate > 0 ? ownTime : -1;
    m_answered = std::max(m_answered, fence.bytes);
    return true;
}

bool zebPacing::MaySend(uint64_t sent) const { return m_fences.empty() || InFlight(sent) <= Window(); }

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
