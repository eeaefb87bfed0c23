// The pacing of continuous updates against a simulated link: a queue that
// drains at the link's rate, and a viewer that answers each fence as soon as
// it has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>

#include "encoding/zebpacing.h"

namespace {

constexpr uint64_t FenceBytes = 15;

struct Link {
    double rate;       // bytes a second
    double roundTrip;  // seconds
};

struct Outcome {
    double throughput = 0;      // bytes a second delivered
    uint64_t mostInFlight = 0;  // after an update was written, second half
    double updateSeconds = -1;  // the pacing's last figure for an update
};

// Updates of `size` bytes, one every `interval` seconds at most (0: as
// many as the pacing lets through), for `seconds`.
Outcome Simulate(zebPacing& pacing, const Link& link, uint64_t size, double interval, double seconds) {
    struct Answer {
        uint32_t number;
        double at;
    };
    std::deque<Answer> answers;
    double now = 0, linkFree = 0, nextFrame = 0;
    uint64_t sent = 0, delivered = 0;
    Outcome outcome;
    while (now < seconds) {
        while (!answers.empty() && answers.front().at <= now) {
            EXPECT_TRUE(pacing.FenceAnswered(answers.front().number, answers.front().at));
            if (pacing.LastUpdateSeconds() >= 0) outcome.updateSeconds = pacing.LastUpdateSeconds();
            answers.pop_front();
        }
        if (now >= nextFrame && pacing.MaySend(sent)) {
            if (pacing.FenceFirst()) {
                sent += FenceBytes;
                linkFree = std::max(now, linkFree) + double(FenceBytes) / link.rate;
                answers.push_back({pacing.FenceSent(sent, now), linkFree + link.roundTrip});
            }
            pacing.UpdateStarted(sent, now);
            sent += size + FenceBytes;
            linkFree = std::max(now, linkFree) + double(size + FenceBytes) / link.rate;
            answers.push_back({pacing.FenceSent(sent, now), linkFree + link.roundTrip});
            // Counted once the first window has been left behind.
            if (now > seconds / 2) {
                outcome.mostInFlight = std::max(outcome.mostInFlight, pacing.InFlight(sent));
                delivered += size;
            }
            nextFrame = now + interval;
            continue;
        }
        // Nothing to do until the next answer or frame.
        double next = answers.empty() ? nextFrame : answers.front().at;
        if (now < nextFrame && nextFrame < next) next = nextFrame;
        now = std::max(next, now + 1e-5);
    }
    outcome.throughput = double(delivered) / (seconds / 2);
    return outcome;
}

}  // namespace

// A source that always has a frame: the link is kept busy (but for a round
// trip per update larger than a round trip of bytes), the estimates come
// close to the link, and what is in flight stays near a round trip of bytes
// plus one update, not the megabytes a socket would hold.
TEST(Pacing, KeepsTheLinkBusyWithAboutARoundTripInFlight) {
    struct Case {
        const char* name;
        Link link;
        uint64_t update;
    };
    const Case cases[] = {
        {"10 Mbit/s 40 ms", {1.25e6, 0.040}, 12000},
        {"2 Mbit/s 100 ms", {0.25e6, 0.100}, 9000},
        {"100 Mbit/s 5 ms", {12.5e6, 0.005}, 100000},
        {"10 Mbit/s 40 ms, large updates", {1.25e6, 0.040}, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zebPacing pacing;
        const Outcome outcome = Simulate(pacing, c.link, c.update, 0, 20);
        const double updateTime = double(c.update) / c.link.rate;
        const double idle = c.link.rate * c.link.roundTrip > double(c.update) ? 0 : c.link.roundTrip;
        EXPECT_GE(outcome.throughput, 0.85 * c.link.rate * updateTime / (updateTime + idle));
        EXPECT_NEAR(pacing.Rate(), c.link.rate, 0.15 * c.link.rate);
        EXPECT_GE(pacing.RoundTrip(), 0.9 * c.link.roundTrip);
        EXPECT_LE(pacing.RoundTrip(), 1.25 * c.link.roundTrip);
        const double roundTripBytes = c.link.rate * c.link.roundTrip;
        const double window = std::max(roundTripBytes, double(zebPacing::MinimumWindow));
        EXPECT_LE(double(outcome.mostInFlight), 1.3 * (window + std::min(window, double(c.update))) +
                                                    double(c.update + FenceBytes));
        EXPECT_NEAR(outcome.updateSeconds, double(c.update) / c.link.rate, 0.2 * double(c.update) / c.link.rate);
    }
}

// Updates that leave the link idle between them do not make it look slow:
// the round trip is the link's, and nothing waits.
TEST(Pacing, AnIdleLinkIsNotTakenForASlowOne) {
    const Link link{1.25e6, 0.040};
    zebPacing pacing;
    Simulate(pacing, link, 2000, 0.25, 10);
    EXPECT_NEAR(pacing.RoundTrip(), link.roundTrip, 0.005);
    EXPECT_FALSE(pacing.Outstanding());
    EXPECT_TRUE(pacing.MaySend(1u << 30));
}

TEST(Pacing, AnswersAreTakenInOrderAndStrangersRefused) {
    zebPacing pacing;
    EXPECT_TRUE(pacing.MaySend(0));
    const uint32_t first = pacing.FenceSent(100000, 0.0);
    const uint32_t second = pacing.FenceSent(200000, 0.01);
    // Unanswered, more than the first window: the next update waits.
    EXPECT_EQ(pacing.Window(), zebPacing::InitialWindow);
    EXPECT_FALSE(pacing.MaySend(200000));
    EXPECT_FALSE(pacing.FenceAnswered(second + 1, 0.1));
    // The second answer settles the first as well.
    EXPECT_TRUE(pacing.FenceAnswered(second, 0.2));
    EXPECT_FALSE(pacing.FenceAnswered(first, 0.2));
    EXPECT_FALSE(pacing.Outstanding());
    EXPECT_EQ(pacing.InFlight(200000), 0u);
}
