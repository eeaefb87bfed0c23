#include "desktop/zebscroll.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/textlines.h"

namespace {

constexpr int Width = 400;
constexpr int Height = 300;

// A 32-bit picture with text-like rows: each 13-row line carries its own
// number every 80 pixels, and the rest repeats from line to line, as a
// terminal's output does.
class Picture {
public:
    Picture() : m_pixels(size_t(Width) * Height, 0x101010) {}
    uint32_t& At(int x, int y) { return m_pixels[size_t(y) * Width + x]; }
    uint32_t At(int x, int y) const { return m_pixels[size_t(y) * Width + x]; }
    ScrollPicture View() const { return {reinterpret_cast<const uint8_t*>(m_pixels.data()), Width * 4, 4}; }

    void Text(const Rect& area, int firstLine) {
        for (int y = area.y1; y < area.y2; ++y)
            TextRow(area, y, firstLine + (y - area.y1) / TextLineRows, (y - area.y1) % TextLineRows);
    }
    void TextRow(const Rect& area, int y, int line, int row) {
        for (int x = area.x1; x < area.x2; ++x)
            At(x, y) = TextLineInk(line, row, x - area.x1, 48) != TextInk::Paper ? 0xE0E0E0 : 0x101010;
    }
    // The contents of area move by dy rows (negative: up); the rows left
    // behind are blanked, as a terminal does before writing the new line.
    void Scroll(const Rect& area, int dy) {
        Picture old = *this;
        for (int y = area.y1; y < area.y2; ++y)
            for (int x = area.x1; x < area.x2; ++x) {
                const int from = y - dy;
                At(x, y) = from >= area.y1 && from < area.y2 ? old.At(x, from) : 0x101010;
            }
    }
    void Fill(const Rect& area, uint32_t colour) {
        for (int y = area.y1; y < area.y2; ++y)
            for (int x = area.x1; x < area.x2; ++x) At(x, y) = colour;
    }

private:
    std::vector<uint32_t> m_pixels;
};

// Executes the copies on a copy of before, in the order given.
Picture ApplyCopies(const Picture& before, const ScrollFound& found) {
    Picture result = before;
    for (const Rect& dest : found.dest) {
        auto move = [&](int y) {
            for (int x = dest.x1; x < dest.x2; ++x) result.At(x, y) = result.At(x, y - found.dy);
        };
        if (found.dy < 0)
            for (int y = dest.y1; y < dest.y2; ++y) move(y);
        else
            for (int y = dest.y2 - 1; y >= dest.y1; --y) move(y);
    }
    return result;
}

// What the search reports unchanged needs no comparison: it must be equal
// in both pictures, and stay so after the copies (copied: before with the
// copies applied).
void ExpectUnchanged(const Picture& before, const Picture& after, const Picture& copied, const ScrollFound& found) {
    for (const Rect& part : found.unchanged)
        for (int y = part.y1; y < part.y2; ++y)
            for (int x = part.x1; x < part.x2; ++x) {
                ASSERT_EQ(before.At(x, y), after.At(x, y)) << "reported unchanged at (" << x << "," << y << ")";
                ASSERT_EQ(copied.At(x, y), after.At(x, y)) << "overwritten by a copy at (" << x << "," << y << ")";
            }
}

int64_t CopiedArea(const ScrollFound& found) {
    int64_t area = 0;
    for (const Rect& dest : found.dest) area += dest.area();
    return area;
}

struct ScrollCase {
    const char* name;
    Rect area;      // what is handed to the detection
    Rect scrolled;  // what really scrolls
    int dy;
    Rect overdrawn;  // drawn over after the scroll (may be empty)
    int64_t minimumCopied;  // less the blank rows at the edges, which stay as they were
};

class ScrollDetectionTest : public ::testing::TestWithParam<ScrollCase> {};

// Whatever is found, the copies applied to the old picture give the new one
// exactly wherever they write, and they write most of the scrolled area.
TEST_P(ScrollDetectionTest, CopiesAreExactAndCoverTheScroll) {
    const ScrollCase& scroll = GetParam();
    Picture before;
    before.Text(Rect(0, 0, Width, Height), 1);
    Picture after = before;
    after.Scroll(scroll.scrolled, scroll.dy);
    // The newly exposed line gets new text.
    const Rect exposed = scroll.dy < 0 ? Rect(scroll.scrolled.x1, scroll.scrolled.y2 + scroll.dy, scroll.scrolled.x2,
                                              scroll.scrolled.y2)
                                       : Rect(scroll.scrolled.x1, scroll.scrolled.y1, scroll.scrolled.x2,
                                              scroll.scrolled.y1 + scroll.dy);
    after.Text(exposed, 500);
    if (!scroll.overdrawn.is_empty()) after.Fill(scroll.overdrawn, 0x3060C0);

    ScrollFound found;
    ASSERT_TRUE(FindVerticalScroll(before.View(), after.View(), scroll.area, found));
    EXPECT_EQ(found.dy, scroll.dy);
    const Picture copied = ApplyCopies(before, found);
    for (const Rect& dest : found.dest) {
        EXPECT_TRUE(dest.enclosed_by(scroll.area)) << dest.x1 << "," << dest.y1;
        EXPECT_TRUE(dest.translate(Point(0, -found.dy)).enclosed_by(scroll.area));
        for (int y = dest.y1; y < dest.y2; ++y)
            for (int x = dest.x1; x < dest.x2; ++x)
                ASSERT_EQ(copied.At(x, y), after.At(x, y)) << "(" << x << "," << y << ")";
        EXPECT_TRUE(dest.intersect(scroll.overdrawn).is_empty()) << "an overdrawn pixel was copied";
    }
    for (size_t i = 0; i < found.dest.size(); ++i)
        for (size_t j = i + 1; j < found.dest.size(); ++j)
            EXPECT_TRUE(found.dest[i].intersect(found.dest[j]).is_empty());
    EXPECT_GE(CopiedArea(found), scroll.minimumCopied);
    ExpectUnchanged(before, after, copied, found);
}

const ScrollCase scrollCases[] = {
    // The whole area, one line up: all but the new line is a copy.
    {"WholeAreaUp", Rect(0, 0, Width, Height), Rect(0, 0, Width, Height), -13, Rect(), int64_t(Width) * (Height - 13 - 4)},
    {"WholeAreaDown", Rect(0, 0, Width, Height), Rect(0, 0, Width, Height), 26, Rect(), int64_t(Width) * (Height - 26 - 4)},
    // A terminal's window inside a larger damaged area: only its columns
    // and rows are copied, found through the rest of the screen.
    {"PartialRegion", Rect(0, 0, Width, Height), Rect(64, 39, 320, 260), -13, Rect(), int64_t(256) * (221 - 13 - 4)},
    // A box drawn over part of the scrolled text in the same cycle: the
    // rows it crosses keep their copies beside it.
    {"OverlappingDrawing", Rect(0, 0, Width, Height), Rect(0, 0, Width, Height), -39, Rect(150, 100, 210, 140),
     int64_t(Width) * (Height - 39 - 4) - int64_t(128) * 40},
    // Moving down, the copies below must go first.
    {"OverlappingDrawingDown", Rect(0, 0, Width, Height), Rect(0, 0, Width, Height), 26, Rect(20, 60, 60, 200),
     int64_t(Width) * (Height - 26 - 4) - int64_t(64) * 140},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScrollDetectionTest, ::testing::ValuesIn(scrollCases),
                         [](const ::testing::TestParamInfo<ScrollCase>& info) { return info.param.name; });

TEST(ScrollDetection, NothingIsFoundWithoutAScroll) {
    Picture before;
    before.Text(Rect(0, 0, Width, Height), 1);
    ScrollFound found;
    EXPECT_FALSE(FindVerticalScroll(before.View(), before.View(), Rect(0, 0, Width, Height), found));
    // New text over the old: every row changed, none of it moved.
    Picture after = before;
    after.Text(Rect(0, 0, Width, Height), 1000);
    EXPECT_FALSE(FindVerticalScroll(before.View(), after.View(), Rect(0, 0, Width, Height), found));
    // A change too small to be worth hashing.
    after = before;
    after.Scroll(Rect(0, 0, 100, 100), -13);
    EXPECT_FALSE(FindVerticalScroll(before.View(), after.View(), Rect(0, 0, 100, 100), found));
    EXPECT_TRUE(found.dest.empty());
}

// A terminal in the left third of a wide area: the columns beside it are
// reported unchanged over the area's whole height, and so are the rows
// above and below the scrolled ones, whether a scroll was found or not.
TEST(ScrollDetection, ColumnsAndRowsSeenUnchangedAreReported) {
    Picture before;
    before.Text(Rect(0, 40, 120, 260), 1);
    for (const int dy : {-13, 0}) {
        Picture after = before;
        if (dy != 0) {
            after.Scroll(Rect(0, 40, 120, 260), dy);
        } else {
            after.Text(Rect(0, 40, 120, 260), 1000);  // new text, nothing moved
        }
        ScrollFound found;
        EXPECT_EQ(FindVerticalScroll(before.View(), after.View(), Rect(0, 0, Width, Height), found), dy != 0);
        ExpectUnchanged(before, after, ApplyCopies(before, found), found);
        int64_t unchanged = 0;
        for (const Rect& part : found.unchanged) unchanged += part.area();
        // Strips of 133 pixels: the two right of the terminal, and the rows
        // of the first above and below the change.
        EXPECT_GE(unchanged, int64_t(266) * Height + int64_t(133) * 60) << "dy " << dy;
    }
}

// A wrong guess costs nothing: rows that match at the voted offset only by
// their hash-like features but differ in a pixel are never copied.
TEST(ScrollDetection, ARowDifferingInOnePixelIsNotCopied) {
    Picture before;
    before.Text(Rect(0, 0, Width, Height), 1);
    Picture after = before;
    after.Scroll(Rect(0, 0, Width, Height), -13);
    after.At(399, 150) ^= 1;
    ScrollFound found;
    ASSERT_TRUE(FindVerticalScroll(before.View(), after.View(), Rect(0, 0, Width, Height), found));
    for (const Rect& dest : found.dest) EXPECT_FALSE(dest.x2 > 399 && dest.y1 <= 150 && dest.y2 > 150);
}

}  // namespace
