/*
 * Checks the Rect arithmetic and the Region set operations on small, hand-computed coordinates.
 * Regions are built by uniting single rectangles and read back as rectangle lists, so the expected
 * values fix both the pixels covered and the banded order in which they are listed. Other cases
 * cover empty and inverted input, independence of copies and operands, and reuse after clear(). No
 * display is needed, since only region arithmetic runs.
 */
#include "encoding/rfbregion_x11.h"

#include <gtest/gtest.h>

#include <vector>

using rfb::Region;

namespace {

std::vector<Rect> List(const Region& region, bool left_first, bool top_first) {
    std::vector<Rect> rects;
    region.list_rects(&rects, left_first, top_first);
    return rects;
}

// Folds the rectangles in one at a time through unite, so the order of the arguments does not
// decide the order of the listing; the library's banding does.
Region Of(std::initializer_list<Rect> rects) {
    Region region;
    for (const Rect& r : rects)
        region = region.unite(Region(r));
    return region;
}

} // namespace

TEST(RectTest, Operations) {
    const Rect r(10, 20, 30, 60);
    EXPECT_EQ(r.width(), 20);
    EXPECT_EQ(r.height(), 40);
    EXPECT_EQ(r.area(), 800);
    EXPECT_TRUE(Rect(5, 5, 5, 9).is_empty());
    // Width is -1 and height 4, but area() tests is_empty() first and so gives 0 rather than -4.
    EXPECT_EQ(Rect(5, 5, 4, 9).area(), 0);
    EXPECT_EQ(r.intersect(Rect(25, 0, 100, 30)), Rect(25, 20, 30, 30));
    // The raw result is (40, 20, 30, 10): disjoint rectangles intersect to an inverted one, so
    // callers must test is_empty() before using its width.
    EXPECT_TRUE(r.intersect(Rect(40, 0, 50, 10)).is_empty());
    EXPECT_EQ(r.bounding_union(Rect(0, 70, 5, 80)), Rect(0, 20, 30, 80));
    EXPECT_EQ(r.translate(Point(-10, 5)), Rect(0, 25, 20, 65));
    EXPECT_TRUE(Rect(12, 20, 30, 50).enclosed_by(r));
    EXPECT_FALSE(Rect(9, 20, 30, 50).enclosed_by(r));
}

TEST(RegionTest, ZeroWidthRectangleIsEmpty) {
    const Region region(Rect(10, 10, 10, 20));
    EXPECT_TRUE(region.is_empty());
    std::vector<Rect> rects;
    EXPECT_FALSE(region.list_rects(&rects, true, true));
    EXPECT_TRUE(rects.empty());
    EXPECT_EQ(region.extent().area(), 0);
    // Must be dropped before narrowing to 16 bits: a width of -10 would turn into 65526 as an
    // unsigned short.
    EXPECT_TRUE(Region(Rect(20, 10, 10, 20)).is_empty()); // inverted
}

// The return value speaks of the vector, not the region: an empty region appends nothing, yet the
// result is true because one rectangle was already there.
TEST(RegionTest, ListRectsReportsExistingContents) {
    std::vector<Rect> rects = {Rect(1, 1, 2, 2)};
    EXPECT_TRUE(Region().list_rects(&rects, true, true));
    EXPECT_EQ(rects.size(), 1u);
}

TEST(RegionTest, ListOrderFollowsFlags) {
    const Region one_band = Of({Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)});
    EXPECT_EQ(List(one_band, true, true), (std::vector<Rect>{Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)}));
    EXPECT_EQ(List(one_band, false, true), (std::vector<Rect>{Rect(20, 0, 30, 10), Rect(0, 0, 10, 10)}));

    // Two bands: (0,0)-(10,10) and (20,0)-(30,10) on top, (5,20)-(15,30) and
    // (40,20)-(50,30) below.
    const Region two_bands =
        Of({Rect(0, 0, 10, 10), Rect(20, 0, 30, 10), Rect(5, 20, 15, 30), Rect(40, 20, 50, 30)});
    // top_first reverses the order of the bands and left_first the order inside each band,
    // independently of each other.
    const struct {
        bool left_first, top_first;
        std::vector<Rect> expected;
    } cases[] = {
        {true, true, {Rect(0, 0, 10, 10), Rect(20, 0, 30, 10), Rect(5, 20, 15, 30), Rect(40, 20, 50, 30)}},
        {false, true, {Rect(20, 0, 30, 10), Rect(0, 0, 10, 10), Rect(40, 20, 50, 30), Rect(5, 20, 15, 30)}},
        {true, false, {Rect(5, 20, 15, 30), Rect(40, 20, 50, 30), Rect(0, 0, 10, 10), Rect(20, 0, 30, 10)}},
        {false, false, {Rect(40, 20, 50, 30), Rect(5, 20, 15, 30), Rect(20, 0, 30, 10), Rect(0, 0, 10, 10)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(List(two_bands, c.left_first, c.top_first), c.expected)
            << "left_first " << c.left_first << " top_first " << c.top_first;
}

TEST(RegionTest, SetOperationsLeaveOperandsAlone) {
    const Region a(Rect(0, 0, 20, 20));
    const Region b(Rect(10, 10, 30, 30));

    EXPECT_EQ(List(a.intersect(b), true, true), std::vector<Rect>{Rect(10, 10, 20, 20)});
    // The cut at y = 10 splits what is left into a full-width band above and a 10-wide band beside
    // the removed corner.
    EXPECT_EQ(List(a.subtract(b), true, true),
              (std::vector<Rect>{Rect(0, 0, 20, 10), Rect(0, 10, 10, 20)}));
    const Region both = a.unite(b);
    EXPECT_EQ(both.extent(), Rect(0, 0, 30, 30));
    // One rectangle per band: (0,0,20,10), (0,10,30,20) and (10,20,30,30).
    EXPECT_EQ(both.rect_count(), 3);
    EXPECT_EQ(List(a, true, true), std::vector<Rect>{Rect(0, 0, 20, 20)});
    EXPECT_EQ(List(b, true, true), std::vector<Rect>{Rect(10, 10, 30, 30)});
}

TEST(RegionTest, CopiesAreIndependent) {
    Region original(Rect(0, 0, 10, 10));
    Region copy(original);
    Region assigned;
    assigned = Region(Rect(50, 50, 60, 60));
    // The target already holds a rectangle, which must vanish; if it were kept, the extent would
    // reach 60.
    assigned = original;
    // Moving the source after both copies shows that neither shares its handle.
    original.translate(Point(100, 5));

    EXPECT_EQ(original.extent(), Rect(100, 5, 110, 15));
    EXPECT_EQ(copy.extent(), Rect(0, 0, 10, 10));
    EXPECT_EQ(assigned.extent(), Rect(0, 0, 10, 10));

    Region& self = assigned;
    // Without the self check in operator=, clear() would empty the region before it was read.
    assigned = self;
    EXPECT_EQ(assigned.extent(), Rect(0, 0, 10, 10));

    assigned.clear();
    EXPECT_TRUE(assigned.is_empty());
    assigned = assigned.unite(Region(Rect(1, 2, 3, 4)));
    EXPECT_EQ(assigned.extent(), Rect(1, 2, 3, 4));
}

TEST(RegionTest, NegativeCoordinatesAndTranslate) {
    Region region(Rect(-20, -10, 5, 5));
    region.translate(Point(20, 10));
    EXPECT_EQ(region.extent(), Rect(0, 0, 25, 15));
}
