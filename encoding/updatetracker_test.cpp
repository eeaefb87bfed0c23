/*
 * Drives both trackers through short sequences of marks and checks the regions, offsets and call
 * order that come out. Areas are compared as sets of pixels, so how a region is cut into
 * rectangles does not matter. A recording tracker acts as receiver where the order of forwarded
 * calls counts, and a counting one shows when an inherited method goes through an override. The
 * last test joins the pieces: random paints and moves go to a model screen and, through a clipping
 * tracker, to an accumulating one, whose result is then replayed on a copy of the starting
 * picture.
 */
#include "encoding/updatetracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using rfb::ClippedUpdateTracker;
using rfb::Region;
using rfb::SimpleUpdateTracker;
using rfb::UpdateSet;
using rfb::UpdateTracker;

namespace {

// Only the failure text of SameArea uses this; the comparison itself works on regions.
std::vector<Rect> List(const Region& region) {
    std::vector<Rect> rects;
    region.list_rects(&rects, true, true);
    return rects;
}

// Two regions are equal when neither has a pixel the other lacks.
::testing::AssertionResult SameArea(const Region& actual, const Region& expected) {
    // Both directions are needed: with actual 0-10 and expected 0-20, actual minus expected is
    // empty, and only the reverse difference shows the missing 10-20.
    if (actual.subtract(expected).is_empty() && expected.subtract(actual).is_empty())
        return ::testing::AssertionSuccess();
    auto describe = [](const Region& region) {
        std::string text;
        for (const Rect& r : List(region))
            text += "(" + std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
                    std::to_string(r.y2) + ")";
        return text.empty() ? std::string("empty") : text;
    };
    return ::testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

Region R(const Rect& r) { return Region(r); }

// Remembers every call in order, to check what a tracker forwards.
class RecordingTracker : public UpdateTracker {
public:
    // delta has a meaning only where copy is true; a recorded change carries a default Point.
    struct Call {
        bool copy;
        Region region;
        Point delta;
    };
    void mark_changed(const Region& region) override { calls.push_back({false, region, Point()}); }
    void mark_copied(const Region& dest, const Point& delta) override { calls.push_back({true, dest, delta}); }
    std::vector<Call> calls;
};

// A derived tracker like the per-client one: counts its own mark_changed.
class CountingTracker : public SimpleUpdateTracker {
public:
    using SimpleUpdateTracker::SimpleUpdateTracker;
    void mark_changed(const Region& region) override {
        ++changed_calls;
        SimpleUpdateTracker::mark_changed(region);
    }
    int changed_calls = 0;
};

} // namespace

TEST(SimpleUpdateTrackerTest, CopiesDisabledActLikeChanges) {
    CountingTracker tracker(false);
    tracker.mark_copied(R(Rect(10, 10, 50, 50)), Point(5, 5));
    // One call shows that a refused copy goes through the virtual mark_changed, so a derived
    // tracker that overrides it also sees these areas.
    EXPECT_EQ(tracker.changed_calls, 1);
    EXPECT_TRUE(tracker.copied_area().is_empty());
    EXPECT_TRUE(SameArea(tracker.changed_area(), R(Rect(10, 10, 50, 50))));

    tracker.allow_copies(true);
    // The source, (99,100)-(119,120), does not touch the change still pending at (10,10)-(50,50),
    // so the whole destination can stay a copy.
    tracker.mark_copied(R(Rect(100, 100, 120, 120)), Point(1, 0));
    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(100, 100, 120, 120))));
    tracker.allow_copies(false); // a copy already recorded stays one
    EXPECT_FALSE(tracker.copied_area().is_empty());
}

TEST(SimpleUpdateTrackerTest, EmptyCopyIsIgnored) {
    SimpleUpdateTracker tracker(true);
    tracker.mark_copied(Region(), Point(3, 3));
    EXPECT_TRUE(tracker.is_empty());
    // The offset must not take over (3,3) either: an empty copy leaves no trace at all.
    EXPECT_EQ(tracker.copy_offset(), Point(0, 0));
}

TEST(SimpleUpdateTrackerTest, SuccessiveMovesChainIntoOneCopy) {
    SimpleUpdateTracker tracker(true);
    // A 100 x 100 window moves by (5,0); something inside it is redrawn; then
    // it moves again by (3,2).
    tracker.mark_copied(R(Rect(5, 0, 105, 100)), Point(5, 0));
    tracker.mark_changed(R(Rect(50, 50, 60, 60)));
    // The source of this move is exactly the first destination. A pixel at p came from p - (3,2),
    // which came from p - (8,2), so the two moves add up to one copy by (5+3, 0+2).
    tracker.mark_copied(R(Rect(8, 2, 108, 102)), Point(3, 2));

    EXPECT_EQ(tracker.copy_offset(), Point(8, 2));
    // The redrawn square moves along to (53,52)-(63,62). The viewer has its pixels nowhere, so
    // that hole cannot be copied.
    const Region still = R(Rect(8, 2, 108, 102)).subtract(R(Rect(53, 52, 63, 62)));
    EXPECT_TRUE(SameArea(tracker.copied_area(), still));
    // The first destination outside the final copy, and the redrawn part at
    // its new place, are plain changes.
    const Region expected_changed =
        R(Rect(5, 0, 105, 100)).unite(R(Rect(8, 2, 108, 102))).unite(R(Rect(50, 50, 60, 60))).subtract(still);
    // The square's old place stays a change only where it overlaps the hole. At (51,51), for
    // example, the final copy writes over the redrawn pixel, so nothing needs sending there.
    EXPECT_TRUE(SameArea(tracker.changed_area(), expected_changed));
}

TEST(SimpleUpdateTrackerTest, LargerOfTwoUnrelatedCopiesWins) {
    const Region big = R(Rect(0, 0, 100, 100));
    const Region small = R(Rect(500, 500, 510, 510));
    {
        SimpleUpdateTracker tracker(true);
        tracker.mark_copied(big, Point(10, 0));
        // This copy reads (500,490)-(510,500), outside the first destination, so the two cannot
        // chain. With room for one offset only, the copy of 100 pixels gives way to the one of
        // 10000 and becomes a change.
        tracker.mark_copied(small, Point(0, 10));
        EXPECT_TRUE(SameArea(tracker.copied_area(), big));
        EXPECT_EQ(tracker.copy_offset(), Point(10, 0));
        EXPECT_TRUE(SameArea(tracker.changed_area(), small));
    }
    {
        SimpleUpdateTracker tracker(true);
        tracker.mark_copied(small, Point(0, 10));
        // The source starts at x = -10 and the copy is still kept whole: this tracker knows no
        // screen edges, and limiting sources is left to ClippedUpdateTracker.
        tracker.mark_copied(big, Point(10, 0));
        EXPECT_TRUE(SameArea(tracker.copied_area(), big));
        EXPECT_EQ(tracker.copy_offset(), Point(10, 0));
        EXPECT_TRUE(SameArea(tracker.changed_area(), small));
    }
    {
        // Equal sizes: the newer copy is kept.
        SimpleUpdateTracker tracker(true);
        tracker.mark_copied(R(Rect(0, 0, 10, 10)), Point(1, 0));
        tracker.mark_copied(R(Rect(300, 0, 310, 10)), Point(0, 1));
        EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(300, 0, 310, 10))));
        EXPECT_EQ(tracker.copy_offset(), Point(0, 1));
    }
}

TEST(SimpleUpdateTrackerTest, CopyCarriesPendingChangesAlong) {
    SimpleUpdateTracker tracker(true);
    tracker.mark_changed(R(Rect(10, 10, 20, 20)));
    // The source, (0,0)-(100,100), contains the pending change. The viewer still has old pixels
    // there, and copying them would spread them to (110,10)-(120,20), so that part becomes a
    // change while the original place stays one.
    tracker.mark_copied(R(Rect(100, 0, 200, 100)), Point(100, 0));

    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(100, 0, 200, 100)).subtract(R(Rect(110, 10, 120, 20)))));
    EXPECT_TRUE(SameArea(tracker.changed_area(), R(Rect(10, 10, 20, 20)).unite(R(Rect(110, 10, 120, 20)))));
}

// Content scrolled up by 10 while the viewer was sent newer pixels for
// rows 40-60: the rows copied from there are sent as pixels, the rest stays
// a copy.
TEST(SimpleUpdateTrackerTest, CopiesFromResentPixelsBecomeChanges) {
    SimpleUpdateTracker tracker(true);
    tracker.mark_copied(R(Rect(0, 0, 100, 90)), Point(0, -10));
    tracker.mark_changed(R(Rect(0, 90, 100, 100)));
    // Row y of the copy reads row y + 10, so the resent rows 40-60 feed the destination rows
    // 30-50, and just those leave the copy.
    tracker.resend_copies_from(R(Rect(0, 40, 100, 60)));
    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(0, 0, 100, 30)).unite(R(Rect(0, 50, 100, 90)))));
    EXPECT_TRUE(SameArea(tracker.changed_area(), R(Rect(0, 30, 100, 50)).unite(R(Rect(0, 90, 100, 100)))));
    tracker.resend_copies_from(R(Rect(200, 0, 300, 100))); // no copy reads from there
    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(0, 0, 100, 30)).unite(R(Rect(0, 50, 100, 90)))));
}

TEST(SimpleUpdateTrackerTest, PartialDrainKeepsTheRest) {
    SimpleUpdateTracker tracker(true);
    tracker.mark_copied(R(Rect(0, 0, 100, 100)), Point(-4, -2));
    tracker.mark_changed(R(Rect(150, 0, 250, 50)));
    tracker.mark_changed(R(Rect(0, 0, 10, 10))); // wins over the copy

    UpdateSet update;
    update.changed.push_back(Rect(1, 1, 2, 2)); // stale contents are dropped
    tracker.drain_into(update, R(Rect(0, 0, 200, 50)));

    EXPECT_EQ(update.copy_offset, Point(-4, -2));
    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(0, 50, 100, 100))));
    // The half left behind still needs its offset, so a partial drain must not reset it.
    EXPECT_EQ(tracker.copy_offset(), Point(-4, -2));
    EXPECT_TRUE(SameArea(tracker.changed_area(), R(Rect(200, 0, 250, 50))));

    // Uniting the rectangles makes the area checks independent of how the lists are cut; only the
    // order check below looks at single rectangles.
    Region drained_copies, drained_changes;
    for (const Rect& r : update.copied)
        drained_copies = drained_copies.unite(R(r));
    for (const Rect& r : update.changed)
        drained_changes = drained_changes.unite(R(r));
    EXPECT_TRUE(SameArea(drained_copies, R(Rect(0, 0, 100, 50)).subtract(R(Rect(0, 0, 10, 10)))));
    EXPECT_TRUE(SameArea(drained_changes, R(Rect(150, 0, 200, 50)).unite(R(Rect(0, 0, 10, 10)))));
    // Content moves up and left, so copies are listed top-down, left first.
    ASSERT_GE(update.copied.size(), 2u);
    // This rectangle reads rows 2-12. Were the area below it, from row 10 down, copied first, rows
    // 10 and 11 would already be overwritten when they are read.
    EXPECT_EQ(update.copied.front(), Rect(10, 0, 100, 10));
}

TEST(SimpleUpdateTrackerTest, ForwardingPassesTheCopyFirst) {
    SimpleUpdateTracker tracker(true);
    tracker.mark_changed(R(Rect(0, 0, 5, 5)));
    tracker.mark_copied(R(Rect(50, 50, 60, 60)), Point(2, 3));

    RecordingTracker read;
    // The order matters to a receiver that accumulates: a change it already holds inside the
    // source of a copy is carried to the destination, so changes passed first would turn good
    // copies into changes.
    tracker.read_out(read);
    ASSERT_EQ(read.calls.size(), 2u);
    EXPECT_TRUE(read.calls[0].copy);
    EXPECT_EQ(read.calls[0].delta, Point(2, 3));
    EXPECT_FALSE(read.calls[1].copy);
    EXPECT_FALSE(tracker.is_empty()); // read_out leaves the state alone

    RecordingTracker drained;
    // The clip edge at x = 55 cuts the copy in two: the left half is handed over and the right
    // half stays, while the change lies wholly inside and leaves.
    tracker.drain_into(drained, R(Rect(0, 0, 55, 100)));
    ASSERT_EQ(drained.calls.size(), 2u);
    EXPECT_TRUE(drained.calls[0].copy);
    EXPECT_TRUE(SameArea(drained.calls[0].region, R(Rect(50, 50, 55, 60))));
    EXPECT_TRUE(SameArea(drained.calls[1].region, R(Rect(0, 0, 5, 5))));
    EXPECT_TRUE(SameArea(tracker.copied_area(), R(Rect(55, 50, 60, 60))));
    EXPECT_TRUE(tracker.changed_area().is_empty());

    tracker.clear();
    EXPECT_TRUE(tracker.is_empty());
    // clear empties the regions but leaves the offset, which means something only while
    // copied_area is not empty.
    EXPECT_EQ(tracker.copy_offset(), Point(2, 3));
}

TEST(ClippedUpdateTrackerTest, HalfOffScreenSourceSplits) {
    RecordingTracker target;
    ClippedUpdateTracker clipped(target, R(Rect(0, 0, 100, 100)));
    // The source (-20,10)-(20,30) lies half left of the screen.
    clipped.mark_copied(R(Rect(0, 10, 40, 30)), Point(20, 0));

    // The copy has to go first. Its source is (0,10)-(20,30), the very area reported as changed,
    // so an accumulating target that got the change first would turn the whole copy into a change.
    ASSERT_EQ(target.calls.size(), 2u);
    EXPECT_TRUE(target.calls[0].copy);
    EXPECT_EQ(target.calls[0].delta, Point(20, 0));
    EXPECT_TRUE(SameArea(target.calls[0].region, R(Rect(20, 10, 40, 30))));
    EXPECT_FALSE(target.calls[1].copy);
    EXPECT_TRUE(SameArea(target.calls[1].region, R(Rect(0, 10, 20, 30))));
}

TEST(ClippedUpdateTrackerTest, ClipsChangesAndDropsOffScreenCopies) {
    RecordingTracker target;
    ClippedUpdateTracker clipped(target, R(Rect(0, 0, 100, 100)));
    clipped.mark_changed(R(Rect(90, 90, 120, 120)));
    clipped.mark_copied(R(Rect(200, 200, 210, 210)), Point(1, 1));
    clipped.mark_changed(R(Rect(300, 300, 310, 310)));

    // Three marks give two calls: the copy outside the clip is dropped altogether, while the
    // change outside it arrives as an empty region.
    ASSERT_EQ(target.calls.size(), 2u); // empty changes are still passed on
    EXPECT_TRUE(SameArea(target.calls[0].region, R(Rect(90, 90, 100, 100))));
    EXPECT_TRUE(target.calls[1].region.is_empty());

    clipped.set_clip(R(Rect(0, 0, 10, 10)));
    clipped.mark_changed(R(Rect(0, 0, 50, 50)));
    EXPECT_TRUE(SameArea(target.calls[2].region, R(Rect(0, 0, 10, 10))));
}

// For random marks and moves on a picture, executing what the tracker reads
// out (copies in their listed order, then changed pixels taken from the final
// picture) on a copy of the starting picture must reproduce the final one.
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Pixels lie row by row, and at() checks no bounds, so callers must clip or check their rectangles
// first.
struct Picture {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(kWidth * kHeight);
    uint32_t& at(int x, int y) { return pixels[size_t(y) * kWidth + x]; }
};

// Both ends of each range can occur, so rectangles may cross an edge or miss the picture: left -10
// with width 8 ends at -2, left 60 with width 30 ends at 90.
Rect RandomRect(std::mt19937& random) {
    std::uniform_int_distribution<int> x(-10, kWidth + 10), y(-10, kHeight + 10), size(1, 30);
    const int left = x(random), top = y(random);
    return Rect(left, top, left + size(random), top + size(random));
}

// What the screen itself does: a copy moves content; pixels whose source is
// off the screen get new, unknown contents.
void MoveOnScreen(Picture& screen, const Rect& dest, const Point& delta, uint32_t& next_colour) {
    // Source and destination may overlap. Read from the screen while it is being written, a move
    // by (1,0) would smear the leftmost source pixel along the row.
    Picture before = screen;
    const Rect clipped = dest.intersect(Rect(0, 0, kWidth, kHeight));
    for (int y = clipped.y1; y < clipped.y2; ++y)
        for (int x = clipped.x1; x < clipped.x2; ++x) {
            const int sx = x - delta.x, sy = y - delta.y;
            const bool inside = sx >= 0 && sy >= 0 && sx < kWidth && sy < kHeight;
            // Each pixel from off the screen gets a colour of its own, so a viewer that copied
            // something there cannot match by chance.
            screen.at(x, y) = inside ? before.at(sx, sy) : next_colour++;
        }
}

void Paint(Picture& screen, const Rect& r, uint32_t colour) {
    const Rect clipped = r.intersect(Rect(0, 0, kWidth, kHeight));
    for (int y = clipped.y1; y < clipped.y2; ++y)
        for (int x = clipped.x1; x < clipped.x2; ++x)
            screen.at(x, y) = colour;
}

// A viewer executing one CopyRect: the rectangle is read whole, then written.
void ExecuteCopy(Picture& viewer, const Rect& dest, const Point& delta) {
    Picture before = viewer;
    for (int y = dest.y1; y < dest.y2; ++y)
        for (int x = dest.x1; x < dest.x2; ++x)
            viewer.at(x, y) = before.at(x - delta.x, y - delta.y);
}

} // namespace

TEST(SimpleUpdateTrackerTest, RandomSequencesReproduceThePicture) {
    // The fixed seed repeats the same sequences on each run of a build, so the round number in a
    // failure message is enough to find the case again.
    std::mt19937 random(20261216);
    const Rect screen_rect(0, 0, kWidth, kHeight);
    for (int round = 0; round < 300; ++round) {
        Picture screen;
        for (size_t i = 0; i < screen.pixels.size(); ++i)
            screen.pixels[i] = uint32_t(i);
        // The starting pixels are numbered 0 to 3071, so colours counted from 2^20 up never equal
        // one of them, and a pixel from the wrong place shows as a mismatch.
        uint32_t next_colour = 1u << 20;
        Picture viewer = screen;

        SimpleUpdateTracker tracker(true);
        ClippedUpdateTracker clipped(tracker, R(screen_rect));
        const int steps = 1 + round % 8;
        // One step in three paints and the others move, by up to 12 pixels each way, so that
        // chained, competing and overlapping copies all get a chance to occur.
        std::uniform_int_distribution<int> coin(0, 2), shift(-12, 12);
        for (int step = 0; step < steps; ++step) {
            const Rect r = RandomRect(random);
            if (coin(random) == 0) {
                Paint(screen, r, next_colour++);
                clipped.mark_changed(R(r));
            } else {
                const Point delta(shift(random), shift(random));
                MoveOnScreen(screen, r, delta, next_colour);
                // The tracker gets the unclipped rectangle, as the screen did: the pixels that
                // MoveOnScreen recoloured for want of a source are those the clipping must turn
                // into changes.
                clipped.mark_copied(R(r), delta);
            }
        }

        UpdateSet update;
        tracker.read_out(update);
        // Copies run while the viewer still has its old pixels, which are what they expect to
        // read; final pixels painted earlier could be moved to wrong places.
        for (const Rect& r : update.copied) {
            ASSERT_TRUE(r.enclosed_by(screen_rect)) << "round " << round;
            // Shifting back by the offset gives the source. Both checks must stop the test before
            // ExecuteCopy, which would otherwise index outside the picture.
            ASSERT_TRUE(r.translate(update.copy_offset.negate()).enclosed_by(screen_rect)) << "round " << round;
            ExecuteCopy(viewer, r, update.copy_offset);
        }
        for (const Rect& r : update.changed)
            for (int y = r.y1; y < r.y2; ++y)
                for (int x = r.x1; x < r.x2; ++x)
                    viewer.at(x, y) = screen.at(x, y);
        // Comparing the whole picture also catches areas that the tracker failed to report at all.
        ASSERT_EQ(viewer.pixels, screen.pixels) << "round " << round << " with " << steps << " steps";
    }
}
