// zebPacing: how much a viewer of continuous updates may have in flight.
// After every update the server sends a fence request; the viewer answers
// each in turn once it has read everything before it. From the answers the
// pacing learns the link's rate (bytes delivered between answers) and its
// round trip (the time of a fence with nothing ahead of it), and it
// lets a new update start only while what is unanswered is at most a round
// trip of the rate and one update (no more than another round trip): the
// link stays busy with updates smaller than that, yet an update that
// carries the answer to a click waits behind at most about a round trip of
// bytes and the update being sent.
//
// Times are seconds on any steady clock; byte counts are totals written to
// the viewer's socket since the connection began.
//
//   zebPacing pacing;
//   if (pacing.FenceFirst()) ... send a fence numbered pacing.FenceSent(sent, now)
//   pacing.UpdateStarted(sent, now);
//   ... send the update ...
//   uint32_t number = pacing.FenceSent(sent, now);   // the fence's payload
//   ... later, the answer to `number` ...
//   pacing.FenceAnswered(number, now);
//   if (pacing.MaySend(sent)) ...                     // the next update
#pragma once

#include <cstdint>
#include <deque>

class zebPacing {
public:
    // Below this a window would make a fast link wait for every answer.
    static constexpr uint64_t MinimumWindow = 16 * 1024;
    // Before the first answers tell the rate.
    static constexpr uint64_t InitialWindow = 64 * 1024;
    // Rate samples count for this long; the fastest of them is the rate, as
    // a link left idle between updates delivers less than it could.
    static constexpr double RateSpan = 2.0;
    // Round-trip samples count for this long; after ProbeAfter without one,
    // updates wait until everything is answered, which takes the link's
    // queue away for one sample.
    static constexpr double RoundTripSpan = 10.0;
    static constexpr double ProbeAfter = 8.0;

    // Whether a fence must go before the next update: with none
    // outstanding the link may be idle, and the time between that fence's
    // answer and the next one is the update's own time on the link.
    bool FenceFirst() const { return m_fences.empty(); }
    // An update's first byte is about to go after `sent` bytes in all.
    void UpdateStarted(uint64_t sent, double now);
    // A fence request was written; `sent` includes it. Returns its number.
    uint32_t FenceSent(uint64_t sent, double now);
    // The answer to fence `number` came; false when no fence of that number
    // is outstanding (the earlier ones count as answered too).
    bool FenceAnswered(uint32_t number, double now);

    // Whether a new update may start now.
    bool MaySend(uint64_t sent) const;
    uint64_t InFlight(uint64_t sent) const { return sent > m_answered ? sent - m_answered : 0; }
    uint64_t Window() const;
    // Bytes a second (0 until measured) and the round trip without
    // queueing (0 until measured).
    double Rate() const { return m_rate; }
    double RoundTrip() const { return m_roundTrip; }
    bool Outstanding() const { return !m_fences.empty(); }
    // How long the update before the last answered fence kept the link
    // busy (its bytes over the rate); -1 until the rate is known.
    double LastUpdateSeconds() const { return m_lastUpdateSeconds; }

private:
    struct Fence {
        uint32_t number;
        double sentAt;
        uint64_t bytes;         // written up to and including the fence
        double updateStartedAt;
        uint64_t bytesBeforeUpdate;
        bool alone;  // nothing was unanswered when it was written
    };
    struct Sample {
        double at, value;
    };
    void AddRate(double value, double now);
    void AddRoundTrip(double value, double now);

    std::deque<Fence> m_fences;
    uint32_t m_nextNumber = 1;
    uint64_t m_answered = 0;
    double m_updateStartedAt = -1;
    uint64_t m_bytesBeforeUpdate = 0;
    double m_lastAnswerAt = -1;
    double m_roundTripAt = -1;
    uint64_t m_lastUpdateBytes = 0;
    double m_lastUpdateSeconds = -1;
    std::deque<Sample> m_rates, m_roundTrips;
    double m_rate = 0, m_roundTrip = 0;
};
