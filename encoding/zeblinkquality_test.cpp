// The quality level that follows the link, fed scripted drain times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/zeblinkquality.h"

TEST(LinkQuality, FallsWhileTheLinkHoldsUpdatesAndRisesSlowlyToTheCeiling)
{
    struct Case {
        const char* name;
        int ceiling;
        std::vector<double> drained;  // seconds per update
        int level;
    };
    const std::vector<double> eightFree(8, 0.0);
    std::vector<double> jamThenFree = {0.6, 0.6, 0.6};
    jamThenFree.insert(jamThenFree.end(), 16, 0.001);
    const Case cases[] = {
        {"a free link keeps the viewer's level", 9, eightFree, 9},
        {"busy: one step down", 9, {0.2}, 8},
        {"jammed: two steps down each", 9, {0.6, 0.6}, 5},
        {"never below 0", 2, {1, 1, 1}, 0},
        {"a little waiting neither falls nor rises", 5, {0.6, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 3},
        {"eight free updates per step up", 9, jamThenFree, 5},
        {"a wait restarts the count", 9, {0.6, 0, 0, 0, 0, 0, 0, 0, 0.1, 0, 0, 0, 0, 0, 0, 0}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zebLinkQuality link;
        link.SetCeiling(c.ceiling);
        for (double seconds : c.drained)
            link.UpdateDrained(seconds);
        EXPECT_EQ(link.Level(), c.level);
    }
}

TEST(LinkQuality, TheViewersLevelBoundsIt)
{
    zebLinkQuality link;
    link.SetCeiling(6);
    EXPECT_EQ(link.Level(), 6);
    for (int i = 0; i < 40; ++i)
        link.UpdateDrained(0);
    EXPECT_EQ(link.Level(), 6);
    link.UpdateDrained(1);
    EXPECT_EQ(link.Level(), 4);
    link.SetCeiling(3);  // lower: at once
    EXPECT_EQ(link.Level(), 3);
    link.SetCeiling(8);  // higher: the viewer asked for it
    EXPECT_EQ(link.Level(), 8);
}

// With continuous updates each update's time on the link counts: longer
// than a frame at 15 fps lowers the level, four frames' worth two steps,
// and small updates raise it again.
TEST(LinkQuality, ContinuousUpdatesFollowTheTimeEachKeptTheLinkBusy)
{
    struct Case {
        const char* name;
        std::vector<double> occupied;
        int level;
    };
    std::vector<double> jamThenSmall = {0.3};
    jamThenSmall.insert(jamThenSmall.end(), 8, 0.005);
    const Case cases[] = {
        {"frames that fit keep the level", {0.05, 0.05, 0.05}, 9},
        {"a frame too long for 15 fps: one step", {0.07}, 8},
        {"four frames' worth: two steps", {0.27}, 7},
        {"small updates raise it again", jamThenSmall, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zebLinkQuality link;
        link.SetCeiling(9);
        for (double seconds : c.occupied)
            link.UpdateOccupied(seconds);
        EXPECT_EQ(link.Level(), c.level);
    }
}
